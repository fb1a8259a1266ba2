/* Loads the change-tracking library with dlopen, as a program of the
 * simulated machine, and runs one of its exports; prints what it answered.
 *
 *   kelvodll-probe LIBRARY exports
 *   kelvodll-probe LIBRARY prepare VOLUME BLOCKSIZE [SET]
 *   kelvodll-probe LIBRARY state VOLUME
 *   kelvodll-probe LIBRARY info FILE
 *   kelvodll-probe LIBRARY bitmap FILE...
 *   kelvodll-probe LIBRARY enable|disable|shutdown-off VOLUME
 *   kelvodll-probe LIBRARY shutdown-on VOLUME FILE
 *   kelvodll-probe LIBRARY end VOLUME [SET]
 *   kelvodll-probe LIBRARY ids VOLUME
 *   kelvodll-probe LIBRARY info VOLUME ID
 *   kelvodll-probe LIBRARY changes VOLUME ID FILE SHADOWFILE
 *   kelvodll-probe LIBRARY delete VOLUME ID
 *
 * prepare and end name the snapshot set by a small number (default 0); IDs are 32 hexadecimal
 * digits of the GUID's 16 bytes in memory order.
 * Texts are taken as ASCII. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Src/KelvoDll/KelvoDll.h"

static const char* const exportNames[] = {
    "KelvoDllVolumeEnable",           "KelvoDllVolumeDisable",
    "KelvoDllVolumeGetState",         "KelvoDllVolumePrepareForSnapshot",
    "KelvoDllVolumeEndSnapshot",      "KelvoDllVolumeGetTrackingIds",
    "KelvoDllVolumeGetTrackingIdInfo", "KelvoDllVolumeGetTrackingIdChanges",
    "KelvoDllVolumeDeleteTrackingId", "KelvoDllVolumeEnableShutdownTracking",
    "KelvoDllVolumeDisableShutdownTracking", "KelvoDllChangeFilesGetBitmap",
    "KelvoDllChangeFileGetInfo",      "KelvoDllBufferFree",
};

static KELVODLL_CHAR* widen(const char* s) {
  size_t n = strlen(s);
  KELVODLL_CHAR* w = calloc(n + 1, sizeof *w);
  for (size_t i = 0; i < n; ++i) w[i] = (unsigned char)s[i];
  return w;
}

static KELVODLL_GUID snapshotSet(const char* number) {
  KELVODLL_GUID g = {0x12345678, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
  if (number) g.Data4[7] = (uint8_t)strtoul(number, NULL, 0);
  return g;
}

static void printGuid(const void* g) {
  const uint8_t* b = g;
  for (int i = 0; i < 16; ++i) printf("%02x", b[i]);
}

static KELVODLL_GUID parseGuid(const char* hex) {
  KELVODLL_GUID g;
  uint8_t* b = (uint8_t*)&g;
  memset(&g, 0, sizeof g);
  for (int i = 0; i < 16 && hex[2 * i] && hex[2 * i + 1]; ++i) {
    char two[3] = {hex[2 * i], hex[2 * i + 1], 0};
    b[i] = (uint8_t)strtoul(two, NULL, 16);
  }
  return g;
}

static void* need(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (!p) {
    fprintf(stderr, "no export %s\n", name);
    exit(2);
  }
  return p;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: kelvodll-probe LIBRARY VERB ARGS...\n");
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  const char* verb = argv[2];
  if (strcmp(verb, "exports") == 0) {
    int found = 0;
    for (size_t i = 0; i < sizeof exportNames / sizeof exportNames[0]; ++i) found += dlsym(lib, exportNames[i]) != NULL;
    printf("exports %d\n", found);
    return 0;
  }
  if (strcmp(verb, "prepare") == 0 && (argc == 5 || argc == 6)) {
    uint32_t (*prepare)(const KELVODLL_CHAR*, const KELVODLL_GUID*, uint32_t, uint32_t) =
        (uint32_t(*)(const KELVODLL_CHAR*, const KELVODLL_GUID*, uint32_t, uint32_t))need(
            lib, "KelvoDllVolumePrepareForSnapshot");
    KELVODLL_CHAR* volume = widen(argv[3]);
    KELVODLL_GUID set = snapshotSet(argc == 6 ? argv[5] : NULL);
    printf("rc %u\n", prepare(volume, &set, (uint32_t)strtoul(argv[4], NULL, 0), 0));
    free(volume);
    return 0;
  }
  if (strcmp(verb, "state") == 0 && argc == 4) {
    uint32_t (*getState)(const KELVODLL_CHAR*, uint32_t*) =
        (uint32_t(*)(const KELVODLL_CHAR*, uint32_t*))need(lib, "KelvoDllVolumeGetState");
    KELVODLL_CHAR* volume = widen(argv[3]);
    uint32_t state = 99;
    uint32_t rc = getState(volume, &state);
    printf("rc %u state %u\n", rc, state);
    free(volume);
    return 0;
  }
  if (strcmp(verb, "info") == 0 && argc == 4) {
    uint32_t (*getInfo)(const KELVODLL_CHAR*, void*) =
        (uint32_t(*)(const KELVODLL_CHAR*, void*))need(lib, "KelvoDllChangeFileGetInfo");
    KELVODLL_CHAR* file = widen(argv[3]);
    uint8_t info[76];
    memset(info, 0, sizeof info);
    uint32_t rc = getInfo(file, info);
    uint32_t kind, blockSize, blockCount;
    memcpy(&kind, info + 48, 4);
    memcpy(&blockSize, info + 52, 4);
    memcpy(&blockCount, info + 56, 4);
    printf("rc %u kind %u blocksize %u blockcount %u\n", rc, kind, blockSize, blockCount);
    free(file);
    return 0;
  }
  if (strcmp(verb, "bitmap") == 0 && argc >= 4) {
    uint32_t (*getBitmap)(const KELVODLL_CHAR* const*, uint32_t, uint8_t**, uint32_t*) =
        (uint32_t(*)(const KELVODLL_CHAR* const*, uint32_t, uint8_t**, uint32_t*))need(
            lib, "KelvoDllChangeFilesGetBitmap");
    int32_t (*bufferFree)(void*) = (int32_t(*)(void*))need(lib, "KelvoDllBufferFree");
    uint32_t count = (uint32_t)(argc - 3);
    KELVODLL_CHAR** files = calloc(count, sizeof *files);
    for (uint32_t i = 0; i < count; ++i) files[i] = widen(argv[3 + i]);
    uint8_t* bits = NULL;
    uint32_t size = 0;
    uint32_t rc = getBitmap((const KELVODLL_CHAR* const*)files, count, &bits, &size);
    printf("rc %u size %u bits", rc, size);
    for (uint64_t n = 0; rc == 0 && n < (uint64_t)size * 8; ++n) {
      if (bits[n / 8] >> (n % 8) & 1) printf(" %llu", (unsigned long long)n);
    }
    printf("\n");
    if (rc == 0) printf("freed %d\n", bufferFree(bits));
    for (uint32_t i = 0; i < count; ++i) free(files[i]);
    free(files);
    return 0;
  }
  if (argc == 4 && (strcmp(verb, "enable") == 0 || strcmp(verb, "disable") == 0 || strcmp(verb, "shutdown-off") == 0)) {
    const char* name = strcmp(verb, "enable") == 0    ? "KelvoDllVolumeEnable"
                       : strcmp(verb, "disable") == 0 ? "KelvoDllVolumeDisable"
                                                      : "KelvoDllVolumeDisableShutdownTracking";
    uint32_t (*call)(const KELVODLL_CHAR*) = (uint32_t(*)(const KELVODLL_CHAR*))need(lib, name);
    KELVODLL_CHAR* volume = widen(argv[3]);
    printf("rc %u\n", call(volume));
    free(volume);
    return 0;
  }
  if (strcmp(verb, "shutdown-on") == 0 && argc == 5) {
    uint32_t (*call)(const KELVODLL_CHAR*, const KELVODLL_CHAR*) =
        (uint32_t(*)(const KELVODLL_CHAR*, const KELVODLL_CHAR*))need(lib, "KelvoDllVolumeEnableShutdownTracking");
    KELVODLL_CHAR* volume = widen(argv[3]);
    KELVODLL_CHAR* file = widen(argv[4]);
    printf("rc %u\n", call(volume, file));
    free(volume);
    free(file);
    return 0;
  }
  if (strcmp(verb, "end") == 0 && (argc == 4 || argc == 5)) {
    uint32_t (*call)(const KELVODLL_CHAR*, const KELVODLL_GUID*, uint8_t, KELVODLL_GUID*) =
        (uint32_t(*)(const KELVODLL_CHAR*, const KELVODLL_GUID*, uint8_t, KELVODLL_GUID*))need(
            lib, "KelvoDllVolumeEndSnapshot");
    KELVODLL_CHAR* volume = widen(argv[3]);
    KELVODLL_GUID next;
    memset(&next, 0, sizeof next);
    KELVODLL_GUID set = snapshotSet(argc == 5 ? argv[4] : NULL);
    printf("rc %u id ", call(volume, &set, 1, &next));
    printGuid(&next);
    printf("\n");
    free(volume);
    return 0;
  }
  if (strcmp(verb, "ids") == 0 && argc == 4) {
    uint32_t (*call)(const KELVODLL_CHAR*, void**) =
        (uint32_t(*)(const KELVODLL_CHAR*, void**))need(lib, "KelvoDllVolumeGetTrackingIds");
    int32_t (*bufferFree)(void*) = (int32_t(*)(void*))need(lib, "KelvoDllBufferFree");
    KELVODLL_CHAR* volume = widen(argv[3]);
    void* list = NULL;
    uint32_t rc = call(volume, &list);
    printf("rc %u", rc);
    if (rc == 0) {
      uint32_t count;
      memcpy(&count, list, 4);
      printf(" count %u", count);
      for (uint32_t i = 0; i < count; ++i) {
        printf(" ");
        printGuid((uint8_t*)list + 4 + 16 * i);
      }
      bufferFree(list);
    }
    printf("\n");
    free(volume);
    return 0;
  }
  if (strcmp(verb, "info") == 0 && argc == 5) {
    uint32_t (*call)(const KELVODLL_CHAR*, const KELVODLL_GUID*, void*) =
        (uint32_t(*)(const KELVODLL_CHAR*, const KELVODLL_GUID*, void*))need(lib, "KelvoDllVolumeGetTrackingIdInfo");
    KELVODLL_CHAR* volume = widen(argv[3]);
    KELVODLL_GUID id = parseGuid(argv[4]);
    uint8_t info[96];
    memset(info, 0, sizeof info);
    uint32_t rc = call(volume, &id, info);
    uint32_t blockSize, blockCount, written;
    memcpy(&blockSize, info + 48, 4);
    memcpy(&blockCount, info + 52, 4);
    memcpy(&written, info + 56, 4);
    printf("rc %u id ", rc);
    printGuid(info);
    printf(" blocksize %u blockcount %u written %u\n", blockSize, blockCount, written);
    free(volume);
    return 0;
  }
  if (strcmp(verb, "changes") == 0 && argc == 7) {
    uint32_t (*call)(const KELVODLL_CHAR*, const KELVODLL_GUID*, const KELVODLL_CHAR*, const KELVODLL_CHAR*) =
        (uint32_t(*)(const KELVODLL_CHAR*, const KELVODLL_GUID*, const KELVODLL_CHAR*, const KELVODLL_CHAR*))need(
            lib, "KelvoDllVolumeGetTrackingIdChanges");
    KELVODLL_CHAR* volume = widen(argv[3]);
    KELVODLL_GUID id = parseGuid(argv[4]);
    KELVODLL_CHAR* file = widen(argv[5]);
    KELVODLL_CHAR* shadow = widen(argv[6]);
    printf("rc %u\n", call(volume, &id, file, shadow));
    free(volume);
    free(file);
    free(shadow);
    return 0;
  }
  if (strcmp(verb, "delete") == 0 && argc == 5) {
    uint32_t (*call)(const KELVODLL_CHAR*, const KELVODLL_GUID*) =
        (uint32_t(*)(const KELVODLL_CHAR*, const KELVODLL_GUID*))need(lib, "KelvoDllVolumeDeleteTrackingId");
    KELVODLL_CHAR* volume = widen(argv[3]);
    KELVODLL_GUID id = parseGuid(argv[4]);
    printf("rc %u\n", call(volume, &id));
    free(volume);
    return 0;
  }
  fprintf(stderr, "unknown verb or arguments\n");
  return 2;
}
