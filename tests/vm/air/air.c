/*
 * Lends the air's units one lock, one controller table and thin wrappers over time, threads,
 * logging and open. None of these functions takes `delivery` itself. The define must precede the
 * includes, since dlfcn.h offers RTLD_NEXT only under it.
 */
#define _GNU_SOURCE
#include "air.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

pthread_mutex_t delivery = PTHREAD_MUTEX_INITIALIZER;
int controllerFds[maxControllers];
int controllers;

int controllerOf(int fd) {
  // Only the first `controllers` slots count: the unfilled ones hold 0 and would match descriptor
  // 0.
  for (int i = 0; i < controllers; ++i) {
    if (controllerFds[i] == fd) return i;
  }
  return -1;
}

long long monotonicNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

int startThread(void* (*run)(void*), void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, run, argument);
  pthread_attr_destroy(&attributes);
  return !failed;
}

void logAir(const char* format, ...) {
  const char* file = getenv("KAVREL_VM_AIR_LOG");
  // Opened and closed for each line, so a line is in the file once the call returns.
  FILE* log = file ? fopen(file, "a") : NULL;
  if (!log) return;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  fprintf(log, "%lld.%03ld ", (long long)now.tv_sec, now.tv_nsec / 1000000);
  va_list args;
  va_start(args, format);
  vfprintf(log, format, args);
  va_end(args);
  fputc('\n', log);
  fclose(log);
}

int realOpen(const char* path, int flags, mode_t mode) {
  static int (*real)(const char*, int, ...);
  if (!real) *(void**)&real = dlsym(RTLD_NEXT, "open");  // POSIX's way past ISO C's function pointers
  return real(path, flags, mode);
}
