/* SPDX-License-Identifier: Apache-2.0 */
/* A scripted sender plug-in for tests, in plain C. Its "port" text and documents decide what it
 * does: a port containing "refuse" fails create, one containing "no-deactivate" fails
 * deactivate; a document "fail:REASON" fails with REASON, "fail-silently" fails without a
 * message. Its device is a printer out of paper when the port contains "out-of-paper",
 * unreachable with "unreachable", and has no state to tell otherwise. Counters let a test check
 * that the relay releases what it owns. Variants: FAKE_ABI sets the interface version (1 builds the
 * version-1 table, whose process is not told the job id; 2 the version-2 table, without
 * device_state; any other value the current table), FAKE_NO_ENTRY leaves the entry function out,
 * FAKE_NO_PROCESS leaves process out of the table. */
#include <stdlib.h>
#include <string.h>

#include "quonserver/quonpush2.h"

#ifndef FAKE_ABI
#define FAKE_ABI QUONPUSH2_ABI_VERSION
#endif

QUONPUSH2_EXPORT int fake_live_instances = 0;
QUONPUSH2_EXPORT int fake_messages_outstanding = 0;
QUONPUSH2_EXPORT size_t fake_bytes_processed = 0;
/* The job id of the latest successful process call; "(none)" for a version-1 build. */
QUONPUSH2_EXPORT char fake_last_job_id[256] = "(none)";

struct quonpush2_instance {
  int failDeactivate;
  int outOfPaper;
  int unreachable;
};

static char* message(const char* text) {
  char* copy = malloc(strlen(text) + 1);
  strcpy(copy, text);
  ++fake_messages_outstanding;
  return copy;
}

static int create(const char* port_json, quonpush2_instance** instance, char** error) {
  if (strstr(port_json, "refuse")) {
    size_t n = strlen(port_json) + 32;
    char* text = malloc(n);
    strcpy(text, "fake: port ");
    strcat(text, port_json);
    strcat(text, " refused");
    *error = message(text);
    free(text);
    return 1;
  }
  *instance = malloc(sizeof **instance);
  (*instance)->failDeactivate = strstr(port_json, "no-deactivate") != NULL;
  (*instance)->outOfPaper = strstr(port_json, "out-of-paper") != NULL;
  (*instance)->unreachable = strstr(port_json, "unreachable") != NULL;
  ++fake_live_instances;
  return QUONPUSH2_OK;
}

static int processDocument(const unsigned char* bytes, size_t len, char** error) {
  if (len == 13 && memcmp(bytes, "fail-silently", 13) == 0) return 1;
  if (len >= 5 && memcmp(bytes, "fail:", 5) == 0) {
    char* text = malloc(len - 5 + 1);
    memcpy(text, bytes + 5, len - 5);
    text[len - 5] = '\0';
    *error = message(text);
    free(text);
    return 1;
  }
  fake_bytes_processed += len;
  return QUONPUSH2_OK;
}

#if FAKE_ABI == 1
__attribute__((unused)) static int process(quonpush2_instance* instance, const unsigned char* bytes,
                                           size_t len, char** error) {
  (void)instance;
  return processDocument(bytes, len, error);
}
#else
__attribute__((unused)) static int process(quonpush2_instance* instance, const char* job_id_json,
                                           const unsigned char* bytes, size_t len, char** error) {
  (void)instance;
  int rc = processDocument(bytes, len, error);
  if (rc == QUONPUSH2_OK) {
    strncpy(fake_last_job_id, job_id_json, sizeof fake_last_job_id - 1);
    fake_last_job_id[sizeof fake_last_job_id - 1] = '\0';
  }
  return rc;
}
#endif

static int deactivate(quonpush2_instance* instance, char** error) {
  if (instance->failDeactivate) {
    *error = message("fake: cannot release the device");
    return 1;
  }
  return QUONPUSH2_OK;
}

static void destroy(quonpush2_instance* instance) {
  --fake_live_instances;
  free(instance);
}

#if FAKE_ABI >= 3
static int device_state(quonpush2_instance* instance, char** state_json, char** error) {
  if (instance->unreachable) {
    *error = message("fake: no route to the printer");
    return 1;
  }
  if (instance->outOfPaper) {
    *state_json = message(
        "{\"state\": \"stopped\", \"reasons\": [\"media-empty-error\", \"media-needed\"], "
        "\"message\": \"Load paper\"}");
  }
  return QUONPUSH2_OK;
}

#endif

static void free_error(char* error) {
  --fake_messages_outstanding;
  free(error);
}

#ifdef FAKE_NO_PROCESS
#define FAKE_PROCESS NULL
#else
#define FAKE_PROCESS process
#endif

#if FAKE_ABI == 1
static const quonpush2_api_v1 api = {FAKE_ABI,   create,  FAKE_PROCESS,
                                     deactivate, destroy, free_error};
#define FAKE_TABLE ((const quonpush2_api*)&api)
#elif FAKE_ABI == 2
static const quonpush2_api_v2 api = {FAKE_ABI,   create,  FAKE_PROCESS,
                                     deactivate, destroy, free_error};
#define FAKE_TABLE ((const quonpush2_api*)&api)
#else
static const quonpush2_api api = {FAKE_ABI, create,     FAKE_PROCESS, deactivate,
                                  destroy,  free_error, device_state};
#define FAKE_TABLE (&api)
#endif

#ifdef FAKE_NO_ENTRY
QUONPUSH2_EXPORT const quonpush2_api* quonpush2_entry_misspelt(void) {
  return FAKE_TABLE;
}
#else
QUONPUSH2_EXPORT const quonpush2_api* quonpush2_entry(void) {
  return FAKE_TABLE;
}
#endif
