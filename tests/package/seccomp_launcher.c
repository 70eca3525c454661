/* SPDX-License-Identifier: Apache-2.0 */
/* Runs a program under the system-call restrictions that the packaged unit asks systemd for,
 * so that the package test can see the relay work under them where no systemd runs:
 *   - an allow list (SystemCallFilter=): every other call fails with EPERM
 *     (SystemCallErrorNumber=EPERM); the names come from a file, one per line;
 *   - RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6: socket() of any other family fails
 *     with EAFNOSUPPORT;
 *   - MemoryDenyWriteExecute=yes: mmap() of writable and executable memory, mprotect() and
 *     pkey_mprotect() to executable, shmat() with SHM_EXEC fail with EPERM;
 *   - RestrictNamespaces=yes: clone() with namespace flags, unshare() and setns() fail with
 *     EPERM, and clone3() with ENOSYS (its flags are out of a filter's reach), as systemd
 *     does, so that the C library falls back to clone();
 *   - LockPersonality=yes: personality() with anything but PER_LINUX fails with EPERM.
 * Like systemd, two filters are stacked; the kernel takes the stricter answer.
 *   seccomp_launcher ALLOW_FILE PROGRAM [ARG...]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

static void die(const char* what, int rc) {
  fprintf(stderr, "seccomp_launcher: %s: %s\n", what, strerror(rc < 0 ? -rc : rc));
  exit(127);
}

static void check(int rc, const char* what) {
  if (rc < 0) die(what, rc);
}

/* The allow list: every name of the file that this libseccomp knows on this architecture. */
static void load_allow_list(const char* path) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) die("seccomp_init", ENOMEM);
  FILE* file = fopen(path, "r");
  if (!file) die(path, errno);
  char line[128];
  int allowed = 0;
  while (fgets(line, sizeof line, file)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (!line[0]) continue;
    int nr = seccomp_syscall_resolve_name(line);
    if (nr == __NR_SCMP_ERROR) continue; /* unknown here, as systemd skips it */
    check(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0), line);
    allowed++;
  }
  fclose(file);
  if (allowed == 0) die("empty allow list", EINVAL);
  check(seccomp_load(ctx), "seccomp_load (allow list)");
  seccomp_release(ctx);
}

static void load_restrictions(void) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) die("seccomp_init", ENOMEM);
  const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);

  for (int family = 0; family < AF_MAX; family++) {
    if (family == AF_UNIX || family == AF_INET || family == AF_INET6) continue;
    check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                           SCMP_A0(SCMP_CMP_EQ, family)),
          "socket family rule");
  }
  check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                         SCMP_A0(SCMP_CMP_GE, AF_MAX)),
        "socket family rule");

  const int wx = PROT_WRITE | PROT_EXEC;
  check(seccomp_rule_add(ctx, eperm, SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, wx, wx)),
        "mmap rule");
  check(seccomp_rule_add(ctx, eperm, SCMP_SYS(mprotect), 1,
                         SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)),
        "mprotect rule");
  check(seccomp_rule_add(ctx, eperm, SCMP_SYS(pkey_mprotect), 1,
                         SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)),
        "pkey_mprotect rule");
  check(seccomp_rule_add(ctx, eperm, SCMP_SYS(shmat), 1,
                         SCMP_A2(SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC)),
        "shmat rule");

  static const unsigned long namespaces[] = {CLONE_NEWNS,  CLONE_NEWCGROUP, CLONE_NEWUTS,
                                             CLONE_NEWIPC, CLONE_NEWUSER,   CLONE_NEWPID,
                                             CLONE_NEWNET};
  for (size_t i = 0; i < sizeof namespaces / sizeof namespaces[0]; i++)
    check(seccomp_rule_add(ctx, eperm, SCMP_SYS(clone), 1,
                           SCMP_A0(SCMP_CMP_MASKED_EQ, namespaces[i], namespaces[i])),
          "clone rule");
  check(seccomp_rule_add(ctx, eperm, SCMP_SYS(unshare), 0), "unshare rule");
  check(seccomp_rule_add(ctx, eperm, SCMP_SYS(setns), 0), "setns rule");
  check(seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0), "clone3 rule");

  check(seccomp_rule_add(ctx, eperm, SCMP_SYS(personality), 1, SCMP_A0(SCMP_CMP_NE, PER_LINUX)),
        "personality rule");

  check(seccomp_load(ctx), "seccomp_load (restrictions)");
  seccomp_release(ctx);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: seccomp_launcher ALLOW_FILE PROGRAM [ARG...]\n");
    return 127;
  }
  /* The restrictions go first: the allow list may not include seccomp() itself. */
  load_restrictions();
  load_allow_list(argv[1]);
  execv(argv[2], argv + 2);
  die(argv[2], errno);
}
