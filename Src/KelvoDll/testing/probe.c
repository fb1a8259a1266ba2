/* Loads the change-tracking library with dlopen, as a program of the
 * simulated machine, and runs one of its exports; prints what it answered.
 *
 *   kelvodll-probe LIBRARY exports
 *   kelvodll-probe LIBRARY prepare VOLUME BLOCKSIZE
 *   kelvodll-probe LIBRARY state VOLUME
 *   kelvodll-probe LIBRARY info FILE
 *   kelvodll-probe LIBRARY bitmap FILE...
 *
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
  if (strcmp(verb, "prepare") == 0 && argc == 5) {
    uint32_t (*prepare)(const KELVODLL_CHAR*, const KELVODLL_GUID*, uint32_t, uint32_t) =
        (uint32_t(*)(const KELVODLL_CHAR*, const KELVODLL_GUID*, uint32_t, uint32_t))need(
            lib, "KelvoDllVolumePrepareForSnapshot");
    KELVODLL_GUID set = {0x12345678, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
    KELVODLL_CHAR* volume = widen(argv[3]);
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
  fprintf(stderr, "unknown verb or arguments\n");
  return 2;
}
