// SPDX-License-Identifier: Apache-2.0
// The relay's command line. The parser reproduces argparse's behaviour for this one option set:
// word classification, unique-prefix matching, left-to-right consumption, and the help
// formatter's layout and wrapping rules.
#include "quonserver/python27/command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "quonserver/python27/python_values.h"

namespace quonserver {

namespace {

constexpr std::string_view kDescription = "QUON Server";
constexpr std::string_view kConfigHelp = "Configuaration file";
constexpr std::string_view kHelpHelp = "show this help message and exit";

enum class Action { help, config };

struct KnownOption {
  std::string_view text;
  Action action;
};
// In the order the parser registers them; ambiguity messages list matches in this order.
constexpr KnownOption kOptions[] = {
    {"-h", Action::help}, {"--help", Action::help}, {"--config", Action::config}};

// Exact, case-sensitive match only; prefix matching happens in classify.
const KnownOption* findOption(std::string_view text) {
  for (const auto& o : kOptions) {
    if (o.text == text) return &o;
  }
  return nullptr;
}

std::string argumentName(Action a) {
  return a == Action::help ? "-h/--help" : "--config";
}

// The parser's width: COLUMNS when it reads as an integer (any value), else 80; minus 2.
long formatterWidth(const char* columns) {
  // Examples: COLUMNS unset gives 80 - 2 = 78; " 100 " gives 98; "abc" gives 78; "-5" gives -7;
  // "99999999" is clamped to 1000000 and gives 999998.
  long width = 80;
  if (columns) {
    std::string_view v(columns);
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!v.empty() && isSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
      negative = v.front() == '-';
      v.remove_prefix(1);
    }
    bool digits =
        !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // Far beyond any terminal; clamped so that the layout arithmetic cannot overflow.
      constexpr unsigned long long kLimit = 1000000;
      unsigned long long magnitude = kLimit;
      // magnitude starts at kLimit, and a from_chars failure (out of range) also ends at kLimit.
      auto parsed = std::from_chars(v.data(), v.data() + v.size(), magnitude);
      if (parsed.ec != std::errc() || magnitude > kLimit) magnitude = kLimit;
      width = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    }
  }
  return width - 2;
}

std::string spaces(long n) {
  // Negative counts give an empty string rather than a huge size_t.
  return std::string(static_cast<size_t>(std::max(n, 0L)), ' ');
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Greedy filling as textwrap does it: whitespace runs collapse to one space, words longer than
// the width are cut. (textwrap's extra break points after hyphens are left out: no text this
// parser shows has a hyphenated word.)
std::vector<std::string> wrapText(std::string_view text, long width) {
  std::vector<std::string> chunks;
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Splits the text into words and single " " chunks. No chunk is made before the first word, so
  // leading whitespace disappears; a trailing space chunk is removed below.
  for (size_t i = 0; i < text.size();) {
    if (isSpace(text[i])) {
      while (i < text.size() && isSpace(text[i])) ++i;
      if (!chunks.empty()) chunks.emplace_back(" ");
    } else {
      size_t j = i;
      while (j < text.size() && !isSpace(text[j])) ++j;
      chunks.emplace_back(text.substr(i, j - i));
      i = j;
    }
  }
  if (!chunks.empty() && chunks.back() == " ") chunks.pop_back();

  auto blank = [](const std::string& s) { return s.find_first_not_of(' ') == std::string::npos; };
  std::vector<std::string> lines;
  size_t next = 0;
  while (next < chunks.size()) {
    // A space chunk at the start of any line after the first is skipped.
    if (!lines.empty() && blank(chunks[next])) ++next;
    std::vector<std::string> line;
    long length = 0;
    while (next < chunks.size() && length + static_cast<long>(chunks[next].size()) <= width) {
      length += static_cast<long>(chunks[next].size());
      line.push_back(chunks[next++]);
    }
    // Only a chunk wider than the whole width is cut; a shorter one that does not fit moves to the
    // next line. Example, width 5, "abcdefgh" on an empty line: the line is "abcde" and "fgh"
    // stays for the next. With width below 1, one character is taken so the loop always advances.
    if (next < chunks.size() && static_cast<long>(chunks[next].size()) > width) {
      size_t room = width < 1 ? 1 : static_cast<size_t>(width - length);
      line.push_back(chunks[next].substr(0, room));
      chunks[next].erase(0, room);
    }
    if (!line.empty() && blank(line.back())) line.pop_back();
    if (!line.empty()) {
      std::string joined;
      for (const auto& c : line) joined += c;
      lines.push_back(joined);
    }
  }
  return lines;
}

std::string fillText(std::string_view text, long width) {
  std::string out;
  // Text is never wrapped narrower than 11 columns, however small COLUMNS is.
  for (const auto& line : wrapText(text, std::max(width, 11L))) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The usage text without its trailing newline.
std::string formatUsage(const std::string& prog, long width) {
  const std::string prefix = "usage: ";
  const std::vector<std::string> optionParts = {"[-h]", "[--config CONFIG]"};
  std::string usage = prog.empty() ? joinWords(optionParts) : prog + " " + joinWords(optionParts);
  const long textWidth = width;
  // With prog "quonserver" the line is 7 + 11 + 22 = 40 characters, which fits in the default 78,
  // so no wrapping is done.
  if (static_cast<long>(prefix.size() + usage.size()) <= textWidth) return prefix + usage;

  auto getLines = [&](const std::vector<std::string>& parts, const std::string& indent,
                      bool afterPrefix) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Starts one below the indent because each part adds its size plus one separating space.
    long lineLength = static_cast<long>(afterPrefix ? prefix.size() : indent.size()) - 1;
    for (const auto& part : parts) {
      if (lineLength + 1 + static_cast<long>(part.size()) > textWidth && !line.empty()) {
        lines.push_back(indent + joinWords(line));
        line.clear();
        lineLength = static_cast<long>(indent.size()) - 1;
      }
      line.push_back(part);
      lineLength += static_cast<long>(part.size()) + 1;
    }
    if (!line.empty()) lines.push_back(indent + joinWords(line));
    // The first line starts with prog right after "usage: ", which is prepended below, so its
    // indent is removed.
    if (afterPrefix) lines[0].erase(0, indent.size());
    return lines;
  };

  std::vector<std::string> lines;
  // With width 78 the limit is 58.5, so prog may be up to 51 characters and still lead the option
  // groups.
  if (static_cast<double>(prefix.size() + prog.size()) <= 0.75 * static_cast<double>(textWidth)) {
    // A short program name: the option groups follow it and wrap under the first one.
    std::vector<std::string> parts = {prog};
    parts.insert(parts.end(), optionParts.begin(), optionParts.end());
    lines = getLines(parts, spaces(static_cast<long>(prefix.size() + prog.size()) + 1), true);
  } else {
    // A long one stands alone; the groups go on the following lines.
    lines = getLines(optionParts, spaces(static_cast<long>(prefix.size())), false);
    lines.insert(lines.begin(), prog);
  }
  std::string out = prefix;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string formatAction(std::string_view invocation, std::string_view help, long width) {
  constexpr long indent = 2;
  // Width 78 gives help position 19, help width 59 and action width 15. "--config CONFIG" (15)
  // fits, so its help shares the line. Width 30 gives help position 10 and action width 6, so "-h,
  // --help" (10) takes a line of its own.
  constexpr long longestInvocation = 15 + indent;  // "--config CONFIG"
  const long maxHelpPosition = std::min(24L, std::max(width - 20, 4L));
  const long helpPosition = std::min(longestInvocation + 2, maxHelpPosition);
  const long helpWidth = std::max(width - helpPosition, 11L);
  const long actionWidth = helpPosition - indent - 2;

  std::string out = spaces(indent) + std::string(invocation);
  long firstIndent = 0;
  if (static_cast<long>(invocation.size()) <= actionWidth) {
    out += spaces(actionWidth - static_cast<long>(invocation.size())) + "  ";
  } else {
    out += "\n";
    // A long invocation ends its line, and the help's first line is then indented to helpPosition
    // like the rest.
    firstIndent = helpPosition;
  }
  auto lines = wrapText(help, helpWidth);
  for (size_t i = 0; i < lines.size(); ++i) {
    out += spaces(i == 0 ? firstIndent : helpPosition) + lines[i] + "\n";
  }
  return out;
}

std::string formatHelp(const std::string& prog, long width, std::string_view epilog) {
  std::string out = formatUsage(prog, width) + "\n\n";
  out += fillText(kDescription, width) + "\n\n";
  out += "optional arguments:\n";
  out += formatAction("-h, --help", kHelpHelp, width);
  out += formatAction("--config CONFIG", kConfigHelp, width);
  out += "\n";
  out += fillText(epilog, width) + "\n";
  return out;
}

bool isNegativeNumber(std::string_view s) {
  // ^-\d+$ or ^-\d*\.\d+$
  if (s.size() < 2 || s[0] != '-') return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto rest = s.substr(1);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::all_of(rest.begin(), rest.end(), digit);
  auto intPart = rest.substr(0, dot);
  auto fraction = rest.substr(dot + 1);
  return std::all_of(intPart.begin(), intPart.end(), digit) && !fraction.empty() &&
         std::all_of(fraction.begin(), fraction.end(), digit);
}

// How one command-line word reads: a plain word, or an option (known or not) with perhaps an
// explicit "=value".
struct OptionWord {
  const KnownOption* option = nullptr;  // null: an unknown option, reported as unrecognized
  std::string text;
  std::optional<std::string> explicitValue;
};

// Thrown to end parsing with status 2 and that message.
struct ParseError {
  std::string message;
};
// Thrown when the help action runs.
struct HelpRequested {};

std::optional<OptionWord> classify(const std::string& word) {
  // Words not starting with '-', and "-" alone (caught at the size check below), are plain words.
  if (word.empty() || word[0] != '-') return std::nullopt;
  if (auto* o = findOption(word)) return OptionWord{o, word, std::nullopt};
  if (word.size() == 1) return std::nullopt;
  // "--config=a.ini" and "-h=x" split into an exact option and an explicit value.
  if (auto eq = word.find('='); eq != std::string::npos) {
    if (auto* o = findOption(word.substr(0, eq))) {
      return OptionWord{o, word.substr(0, eq), word.substr(eq + 1)};
    }
  }

  std::vector<OptionWord> matches;
  // A long word matches every option it prefixes. "--c=f" becomes --config with value "f", and
  // "--=x" matches both long options, which is ambiguous.
  if (word[1] == '-') {
    auto eq = word.find('=');
    std::string prefix = word.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = word.substr(eq + 1);
    for (const auto& o : kOptions) {
      if (o.text.starts_with(prefix)) matches.push_back({&o, std::string(o.text), value});
    }
  } else {
    // A single-dash word whose first two characters are an option takes the rest as its value:
    // "-hx" becomes -h with value "x".
    std::string shortPrefix = word.substr(0, 2);
    for (const auto& o : kOptions) {
      if (o.text == shortPrefix) {
        matches.push_back({&o, std::string(o.text), word.substr(2)});
      } else if (o.text.starts_with(word)) {
        matches.push_back({&o, std::string(o.text), std::nullopt});
      }
    }
  }
  // The error lists the matches in kOptions order.
  if (matches.size() > 1) {
    std::string names;
    for (const auto& m : matches) names += (names.empty() ? "" : ", ") + m.text;
    throw ParseError{"ambiguous option: " + word + " could match " + names};
  }
  if (matches.size() == 1) return matches.front();
  // The parser has no option that looks like a negative number, so those are plain words.
  if (isNegativeNumber(word)) return std::nullopt;
  if (word.find(' ') != std::string::npos) return std::nullopt;
  // An unknown option, for example "-x"; consumeOption moves it to extras.
  return OptionWord{nullptr, word, std::nullopt};
}

// Consumes the arguments left to right; fills `parms` or throws ParseError / HelpRequested.
void parseArguments(const std::vector<std::string>& args, Parms& parms) {
  // 'O' option, 'A' plain word, '-' the "--" separator; everything after "--" is plain.
  std::string pattern;
  std::vector<std::optional<OptionWord>> words(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // After "--" every later word is marked 'A' and stays unclassified in words.
    if (args[i] == "--") {
      pattern += '-';
      pattern.append(args.size() - i - 1, 'A');
      break;
    }
    words[i] = classify(args[i]);
    pattern += words[i] ? 'O' : 'A';
  }

  std::vector<std::string> extras;
  auto consumeOption = [&](size_t index) -> size_t {
    OptionWord word = *words[index];
    const KnownOption* option = word.option;
    std::vector<std::pair<Action, std::optional<std::string>>> taken;
    size_t stop = index + 1;
    while (true) {
      if (!option) {
        extras.push_back(args[index]);
        return index + 1;
      }
      if (word.explicitValue) {
        // "-hh" takes help, then reads the rest as "-h" again. "-hx" fails, since "-x" is no
        // option. "--help=x" skips this branch and fails as an ignored explicit argument.
        if (option->action == Action::help && word.text[1] != '-') {
          // "-hX": -h takes no value, so X is read as further single-letter options.
          taken.emplace_back(Action::help, std::nullopt);
          std::string next = std::string("-") + (*word.explicitValue)[0];
          auto* nextOption = findOption(next);
          if (!nextOption) {
            throw ParseError{"argument " + argumentName(option->action) +
                             ": ignored explicit argument " + text::reprBytes(*word.explicitValue)};
          }
          auto rest = word.explicitValue->substr(1);
          option = nextOption;
          word.text = next;
          word.explicitValue = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
        } else if (option->action == Action::config) {
          // An explicit value, as in "--conf=a.ini", comes from the same word, and the next word
          // is left alone.
          taken.emplace_back(Action::config, word.explicitValue);
          stop = index + 1;
          break;
        } else {
          throw ParseError{"argument " + argumentName(option->action) +
                           ": ignored explicit argument " + text::reprBytes(*word.explicitValue)};
        }
      } else {
        if (option->action == Action::config) {
          // The value must be the next word and plain. "--config -h", "--config --" and a trailing
          // "--config" all fail.
          if (index + 1 >= pattern.size() || pattern[index + 1] != 'A') {
            throw ParseError{"argument --config: expected one argument"};
          }
          taken.emplace_back(Action::config, args[index + 1]);
          stop = index + 2;
        } else {
          taken.emplace_back(Action::help, std::nullopt);
          stop = index + 1;
        }
        break;
      }
    }
    // Help is raised at once. Each --config overwrites the previous one, so "--config a --config
    // b" gives "b".
    for (const auto& [action, value] : taken) {
      if (action == Action::help) throw HelpRequested{};
      parms.config = *value;
    }
    return stop;
  };

  size_t start = 0;
  size_t lastOption = 0;
  bool anyOption = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'O') {
      lastOption = i;
      anyOption = true;
    }
  }
  // Plain words before each option go to extras. consumeOption returns the index after everything
  // it used, including a --config value.
  while (anyOption && start <= lastOption) {
    size_t next = start;
    while (pattern[next] != 'O') ++next;
    for (size_t i = start; i < next; ++i) extras.push_back(args[i]);
    start = consumeOption(next);
  }
  for (size_t i = start; i < args.size(); ++i) extras.push_back(args[i]);
  // Unrecognized words fail only after all options have run. "x -h" therefore still shows help,
  // because HelpRequested is thrown first.
  if (!extras.empty()) throw ParseError{"unrecognized arguments: " + joinWords(extras)};
}

}  // namespace

std::string programName(const char* argv0) {
  // A null argv0 gives "quonserver"; "bin/quon" gives "quon".
  if (!argv0) return "quonserver";
  std::string_view name(argv0);
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

CommandLineOutcome parseCommandLine(const std::vector<std::string>& argv, const char* columns,
                                    std::string_view epilog) {
  const std::string prog = programName(argv.empty() ? nullptr : argv.front().c_str());
  // argv[0] is left out, and an empty argv gives no arguments.
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  CommandLineOutcome outcome;
  Parms parms;
  try {
    parseArguments(args, parms);
    outcome.parms = parms;
  } catch (const HelpRequested&) {
    // Help goes to out with status 0. A parse error puts the usage and "prog: error: message" in
    // err with status 2. COLUMNS is read only when text is produced.
    outcome.out = formatHelp(prog, formatterWidth(columns), epilog);
    outcome.status = 0;
  } catch (const ParseError& e) {
    outcome.err =
        formatUsage(prog, formatterWidth(columns)) + "\n" + prog + ": error: " + e.message + "\n";
    outcome.status = 2;
  }
  return outcome;
}

}  // namespace quonserver
