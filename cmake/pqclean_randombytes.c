/* PQClean's random source, backed by OpenSSL's private DRBG.
 *
 * PQClean ignores the return value of randombytes(), so a failure cannot be
 * signalled through it. Instead the output is zeroed and a per-thread flag is
 * raised; the C++ wrapper checks the flag after every key generation and
 * signature and discards the result when it is set (fail closed).
 *
 * A key pair is derived from a given 32-byte seed by handing the seed to the
 * calling thread's next draw (qv_pqclean_use_seed), which key generation
 * makes exactly once, for exactly its seed. */
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/rand.h>

int PQCLEAN_randombytes(uint8_t *output, size_t n);
int qv_pqclean_random_failed(void);
void qv_pqclean_use_seed(const uint8_t *seed);

static _Thread_local int qv_random_failed;
static _Thread_local const uint8_t *qv_next_seed;

#define QV_SEED_BYTES 32

int PQCLEAN_randombytes(uint8_t *output, size_t n) {
  if (qv_next_seed != NULL) {
    const uint8_t *seed = qv_next_seed;
    qv_next_seed = NULL;
    if (n != QV_SEED_BYTES) {
      /* Not the draw of a key generation: nothing is derived from it. */
      memset(output, 0, n);
      qv_random_failed = 1;
      return -1;
    }
    memcpy(output, seed, n);
    return 0;
  }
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

/* The calling thread's next draw returns the 32 bytes at `seed` (which must
 * stay valid until then) instead of fresh randomness. */
void qv_pqclean_use_seed(const uint8_t *seed) { qv_next_seed = seed; }

/* Returns and clears the calling thread's failure flag. */
int qv_pqclean_random_failed(void) {
  int failed = qv_random_failed;
  qv_random_failed = 0;
  qv_next_seed = NULL;
  return failed;
}
