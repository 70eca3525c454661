/* SPDX-License-Identifier: Apache-2.0 */
/* The C interface between quonserver and a sender plug-in ("quonpush2").
 *
 * A sender plug-in is a shared library named quonpush2.so that drives whatever device receives
 * the relay's documents. It exports one function, quonpush2_entry, which returns a table of
 * functions. Plain C so that a plug-in can be built by any compiler.
 *
 * Contract
 * - Loading: the relay calls quonpush2_entry once, on its main thread, right after loading the
 *   library, and keeps the library loaded until the process ends. The returned table and the
 *   functions it points to must stay valid for as long as the library is loaded. The relay reads
 *   abi_version first. It accepts version 3 (quonpush2_api, this header's QUONPUSH2_ABI_VERSION),
 *   version 2 (quonpush2_api_v2, plug-ins built before device_state) and version 1
 *   (quonpush2_api_v1, plug-ins built before the job id was passed) and refuses any other; it
 *   then requires every function pointer of that version's table to be non-null, except
 *   device_state, which may be NULL.
 * - Threads: every call on one instance (create, process, deactivate, device_state, destroy)
 *   comes from the same thread, the relay's job worker, one call at a time. A plug-in needs no
 * locking for its instances. It must not start threads that call back into the relay (there is no
 * callback).
 * - Ownership: arguments are borrowed for the duration of the call only: the "port" text, the job
 *   id and the document bytes belong to the relay and must not be kept. The instance belongs to
 *   the relay from a successful create until it passes it to destroy. An error message belongs to
 *   the relay, which hands it back through free_error once it has copied it; so does the text
 *   device_state stores.
 * - Failure: create, process and deactivate return QUONPUSH2_OK (0) on success. Any other value is
 *   a failure; the plug-in then sets *error to a NUL-terminated UTF-8 message saying what went
 *   wrong (or leaves it NULL, which gives a generic message). A failed create leaves *instance
 *   untouched and nothing to destroy; the relay logs it as CRITICAL and exits with status 1. A
 *   failed process means the document was not delivered: the relay logs an ERROR, does not
 *   report the job done (so the service offers it again later), goes on with the next job, and
 *   pauses 10 seconds after the pass. A failed deactivate is logged as an ERROR and the relay
 *   waits for work as usual. Functions must not let C++ exceptions or longjmp escape.
 * - destroy cannot fail and releases everything the instance holds.
 * - Hand-over may repeat (version 2): the relay can die after process returned but before the
 *   service heard that the job is done, or inside process. The service then offers the same job
 *   again and the relay calls process again with the same job id and the same bytes. A sender
 *   that can should make a repeated hand-over of one job id harmless (replace, not add), and must
 *   not rely on seeing a job id only once. Job ids are JSON text exactly as the service's job list
 *   gave them ("42", "\"job-7\"", an integer of any length as its digits); they are arbitrary
 *   text, so a sender that builds file names from them must encode them.
 *
 * The reference sender (plugins/) reads two environment variables meant only for tests of the
 * relay's crash safety, both unset in normal operation:
 * - QUONPUSH2_TEST_DELAY_MS: pause this many milliseconds twice inside each process call: first
 *   before the document is in place (for a spool folder, after it is written to its temporary
 *   file and before it is renamed into place; for a TCP port, before the connection), then
 *   after the hand-over is complete (and entered in the ledger), before process returns;
 * - QUONPUSH2_TEST_LEDGER: a file to which process appends the job id and a newline, synced, each
 *   time a hand-over completed.
 */
#ifndef QUONSERVER_QUONPUSH2_H
#define QUONSERVER_QUONPUSH2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever the table below changes in any way. */
#define QUONPUSH2_ABI_VERSION 3u
/* The older tables the relay still loads. */
#define QUONPUSH2_ABI_VERSION_V2 2u
#define QUONPUSH2_ABI_VERSION_V1 1u

#define QUONPUSH2_OK 0

/* The name of the exported entry function, for dlsym. */
#define QUONPUSH2_ENTRY_NAME "quonpush2_entry"

#if defined(__GNUC__)
#define QUONPUSH2_EXPORT __attribute__((visibility("default")))
#else
#define QUONPUSH2_EXPORT
#endif

/* One sender, opaque to the relay. */
typedef struct quonpush2_instance quonpush2_instance;

typedef struct quonpush2_api {
  /* QUONPUSH2_ABI_VERSION of the header the plug-in was built against. Always the first member. */
  uint32_t abi_version;

  /* Builds a sender from the configuration's "port" value, given as JSON text (for example
   * "\"spool\"", "9100" or "\"printer.local:9100\""). On success stores the new instance in
   * *instance. */
  int (*create)(const char* port_json, quonpush2_instance** instance, char** error);

  /* Delivers one document of len bytes (any bytes, NULs included) for the job whose id is
   * job_id_json (NUL-terminated JSON text, never NULL). Returns only once the document has been
   * fully handled. May be called again for a job id it has seen (see the contract above). */
  int (*process)(quonpush2_instance* instance, const char* job_id_json, const unsigned char* bytes,
                 size_t len, char** error);

  /* The relay has nothing to send for now; a plug-in may release the device. */
  int (*deactivate)(quonpush2_instance* instance, char** error);

  /* Ends the instance. */
  void (*destroy)(quonpush2_instance* instance);

  /* Releases a message that create, process or deactivate stored in *error, or the text
   * device_state stored in *state_json. */
  void (*free_error)(char* error);

  /* Optional (version 3; NULL when the sender cannot tell): asks the device for its own state
   * and stores it in *state_json as a NUL-terminated JSON object:
   *   {"state": "idle" | "processing" | "stopped", "reasons": ["media-empty-error", ...],
   *    "message": "text the device shows"}
   * "reasons" and "message" may be left out. Returns QUONPUSH2_OK, or a failure with *error set
   * when the device cannot be asked (it is off, unreachable). The relay calls it on the worker
   * thread between hand-overs: after each call of process and, while the last answer showed a
   * problem, once a minute when idle; never while no job has been handed over since start-up,
   * so start-up never needs the device. It should return within seconds. */
  int (*device_state)(quonpush2_instance* instance, char** state_json, char** error);
} quonpush2_api;

/* The version-2 table: as version 3, without device_state. */
typedef struct quonpush2_api_v2 {
  uint32_t abi_version; /* QUONPUSH2_ABI_VERSION_V2 */
  int (*create)(const char* port_json, quonpush2_instance** instance, char** error);
  int (*process)(quonpush2_instance* instance, const char* job_id_json, const unsigned char* bytes,
                 size_t len, char** error);
  int (*deactivate)(quonpush2_instance* instance, char** error);
  void (*destroy)(quonpush2_instance* instance);
  void (*free_error)(char* error);
} quonpush2_api_v2;

/* The version-1 table: as version 2, except that process is not told the job id. */
typedef struct quonpush2_api_v1 {
  uint32_t abi_version; /* QUONPUSH2_ABI_VERSION_V1 */
  int (*create)(const char* port_json, quonpush2_instance** instance, char** error);
  int (*process)(quonpush2_instance* instance, const unsigned char* bytes, size_t len,
                 char** error);
  int (*deactivate)(quonpush2_instance* instance, char** error);
  void (*destroy)(quonpush2_instance* instance);
  void (*free_error)(char* error);
} quonpush2_api_v1;

/* A version-1 or version-2 plug-in returns its own table through the same entry function; the
 * relay tells them apart by abi_version. */
typedef const quonpush2_api* (*quonpush2_entry_fn)(void);

/* Returns the plug-in's table; never NULL. */
QUONPUSH2_EXPORT const quonpush2_api* quonpush2_entry(void);

#ifdef __cplusplus
}
#endif

#endif /* QUONSERVER_QUONPUSH2_H */
