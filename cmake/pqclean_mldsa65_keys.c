/* ML-DSA-65 keys from their stored forms, on PQClean's own arithmetic:
 * the key pair of a 32-byte seed (FIPS 204 ML-DSA.KeyGen_internal), and the
 * public key of an expanded private key, which is checked to be the one the
 * private key was made with (the key rebuilt with t0 and tr = H(pk)
 * recomputed must be the same bytes). The
 * secret intermediates are wiped before returning. */
#include <stdint.h>
#include <string.h>

#include <openssl/crypto.h>

#include "fips202.h"
#include "packing.h"
#include "params.h"
#include "polyvec.h"

int qv_pqclean_mldsa65_keypair_from_seed(uint8_t *pk, uint8_t *sk, const uint8_t *seed);
int qv_pqclean_mldsa65_public_from_secret(uint8_t *pk, const uint8_t *sk);

/* t1 (and t0) of A*s1 + s2, A expanded from rho. */
static void qv_public_vectors(polyveck *t1, polyveck *t0, const uint8_t *rho, const polyvecl *s1,
                              const polyveck *s2) {
  polyvecl mat[K];
  polyvecl s1hat = *s1;
  PQCLEAN_MLDSA65_CLEAN_polyvec_matrix_expand(mat, rho);
  PQCLEAN_MLDSA65_CLEAN_polyvecl_ntt(&s1hat);
  PQCLEAN_MLDSA65_CLEAN_polyvec_matrix_pointwise_montgomery(t1, mat, &s1hat);
  PQCLEAN_MLDSA65_CLEAN_polyveck_reduce(t1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_invntt_tomont(t1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_add(t1, t1, s2);
  PQCLEAN_MLDSA65_CLEAN_polyveck_caddq(t1);
  PQCLEAN_MLDSA65_CLEAN_polyveck_power2round(t1, t0, t1);
  OPENSSL_cleanse(&s1hat, sizeof(s1hat));
}

int qv_pqclean_mldsa65_keypair_from_seed(uint8_t *pk, uint8_t *sk, const uint8_t *seed) {
  uint8_t seedbuf[2 * SEEDBYTES + CRHBYTES];
  uint8_t tr[TRBYTES];
  polyvecl s1;
  polyveck s2, t1, t0;
  memcpy(seedbuf, seed, SEEDBYTES);
  seedbuf[SEEDBYTES + 0] = K;
  seedbuf[SEEDBYTES + 1] = L;
  shake256(seedbuf, 2 * SEEDBYTES + CRHBYTES, seedbuf, SEEDBYTES + 2);
  const uint8_t *rho = seedbuf;
  const uint8_t *rhoprime = rho + SEEDBYTES;
  const uint8_t *key = rhoprime + CRHBYTES;
  PQCLEAN_MLDSA65_CLEAN_polyvecl_uniform_eta(&s1, rhoprime, 0);
  PQCLEAN_MLDSA65_CLEAN_polyveck_uniform_eta(&s2, rhoprime, L);
  qv_public_vectors(&t1, &t0, rho, &s1, &s2);
  PQCLEAN_MLDSA65_CLEAN_pack_pk(pk, rho, &t1);
  shake256(tr, TRBYTES, pk, PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
  PQCLEAN_MLDSA65_CLEAN_pack_sk(sk, rho, tr, key, &t0, &s1, &s2);
  OPENSSL_cleanse(seedbuf, sizeof(seedbuf));
  OPENSSL_cleanse(&s1, sizeof(s1));
  OPENSSL_cleanse(&s2, sizeof(s2));
  OPENSSL_cleanse(&t0, sizeof(t0));
  return 0;
}

int qv_pqclean_mldsa65_public_from_secret(uint8_t *pk, const uint8_t *sk) {
  uint8_t rho[SEEDBYTES], tr[TRBYTES], key[SEEDBYTES], tr_of_pk[TRBYTES];
  uint8_t again[PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES];
  polyvecl s1;
  polyveck s2, t0, t1;
  PQCLEAN_MLDSA65_CLEAN_unpack_sk(rho, tr, key, &t0, &s1, &s2, sk);
  qv_public_vectors(&t1, &t0, rho, &s1, &s2);
  PQCLEAN_MLDSA65_CLEAN_pack_pk(pk, rho, &t1);
  shake256(tr_of_pk, TRBYTES, pk, PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES);
  /* The key made again from its parts, with t0 and tr recomputed, must be
   * byte for byte the one given. */
  PQCLEAN_MLDSA65_CLEAN_pack_sk(again, rho, tr_of_pk, key, &t0, &s1, &s2);
  const int same = memcmp(again, sk, sizeof(again)) == 0;
  OPENSSL_cleanse(again, sizeof(again));
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(&s1, sizeof(s1));
  OPENSSL_cleanse(&s2, sizeof(s2));
  OPENSSL_cleanse(&t0, sizeof(t0));
  return same ? 0 : -1;
}
