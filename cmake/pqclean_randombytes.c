/* PQClean's random source, backed by OpenSSL's private DRBG.
 *
 * PQClean ignores the return value of randombytes(), so a failure cannot be
 * signalled through it. Instead the output is zeroed and a per-thread flag is
 * raised; the C++ wrapper checks the flag after every key generation and
 * signature and discards the result when it is set (fail closed). */
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/rand.h>

int PQCLEAN_randombytes(uint8_t *output, size_t n);
int qv_pqclean_random_failed(void);

static _Thread_local int qv_random_failed;

int PQCLEAN_randombytes(uint8_t *output, size_t n) {
  uint8_t *p = output;
  size_t left = n;
  while (left > 0) {
    int chunk = left > (size_t)INT_MAX ? INT_MAX : (int)left;
    if (RAND_priv_bytes(p, chunk) != 1) {
      memset(output, 0, n);
      qv_random_failed = 1;
      return -1;
    }
    p += chunk;
    left -= (size_t)chunk;
  }
  return 0;
}

/* Returns and clears the calling thread's failure flag. */
int qv_pqclean_random_failed(void) {
  int failed = qv_random_failed;
  qv_random_failed = 0;
  return failed;
}
