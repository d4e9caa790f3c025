// Preloaded into a test process (LD_PRELOAD): a name lookup of a host ending in ".stall.test"
// takes 20 s and then finds 127.0.0.1, as a stalling resolver would; every other lookup is the
// C library's own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
  static const char kStalling[] = ".stall.test";
  const size_t suffix = sizeof kStalling - 1;
  if (node != NULL && strlen(node) >= suffix &&
      strcasecmp(node + strlen(node) - suffix, kStalling) == 0) {
    sleep(20);
    node = "127.0.0.1";
  }
  const getaddrinfo_fn next = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  return next(node, service, hints, result);
}
