package verify

import (
	"crypto/ed25519"
	"strings"

	"quorvanta-go/internal/canon"
)

// errInvalidSignature is the one failure of a signature check, made only
// when it happens.
func errInvalidSignature() error { return invalid("invalid signature") }

// domainTag precedes the canonical bytes of every signed envelope.
const domainTag = "GEYVEKVLT-GDYGZN-ZOACXHWL-O3\x00"

const (
	ed25519Prefix = "quorvanta:key:ed25519:"
	mldsa65Prefix = "quorvanta:key:mldsa65:"
)

// Envelope is a verified signed envelope.
type Envelope struct {
	Obj     *canon.Object // the envelope as given
	Alg     string
	Kid     string
	Payload *canon.Object
	// PayloadBytes is the canonical form of Payload, computed once, and
	// PayloadSpans the range of each payload member (in Payload's order)
	// inside it.
	PayloadBytes []byte
	PayloadSpans []canon.Span

	signed []byte // the signed bytes, PayloadBytes among them
	// With only the four members: what follows the payload in the
	// envelope's canonical text (the signature member and the closing
	// brace), written beside the signed bytes.
	tail []byte
}

// ContentIDWithout is the content id of the payload without one member, or
// "" when the payload has no such member.
func (e *Envelope) ContentIDWithout(prefix, member string) string {
	for i, k := range e.Payload.Keys {
		if k == member {
			return canon.ContentIDWithout(prefix, e.PayloadBytes, e.PayloadSpans[i])
		}
	}
	return ""
}

// KeyID is the Ed25519 key id of a public key.
func KeyID(pub ed25519.PublicKey) string { return ed25519Prefix + EncodeBase64URL(pub) }

// PublicKeyFromID returns the Ed25519 public key a key id names. An ML-DSA-65
// key id is recognised and checked for length, but this verifier holds no
// ML-DSA-65 implementation and refuses it.
func PublicKeyFromID(kid string) (ed25519.PublicKey, error) {
	switch {
	case strings.HasPrefix(kid, ed25519Prefix):
		raw, err := DecodeBase64URL(kid[len(ed25519Prefix):])
		if err != nil {
			return nil, err
		}
		if len(raw) != ed25519.PublicKeySize {
			return nil, invalid("invalid Ed25519 public key length")
		}
		return ed25519.PublicKey(raw), nil
	case strings.HasPrefix(kid, mldsa65Prefix):
		raw, err := DecodeBase64URL(kid[len(mldsa65Prefix):])
		if err != nil {
			return nil, err
		}
		if len(raw) != 1952 {
			return nil, invalid("invalid ML-DSA-65 public key length")
		}
		return nil, invalid("unsupported algorithm ML-DSA-65")
	default:
		return nil, invalid("unsupported key identifier")
	}
}

// SignedBytes returns the domain tag followed by the canonical JSON of
// {"alg", "kid", "payload"}, given the payload's canonical bytes.
func SignedBytes(alg, kid string, payloadBytes []byte) []byte {
	b := signedHead(make([]byte, 0, len(domainTag)+len(alg)+len(kid)+len(payloadBytes)+64), alg, kid)
	b = append(b, payloadBytes...)
	return append(b, '}')
}

// signedHead appends everything of the signed bytes before the payload.
func signedHead(b []byte, alg, kid string) []byte {
	b = append(b, domainTag...)
	b = append(b, `{"alg":`...)
	b = canon.AppendString(b, alg)
	b = append(b, `,"kid":`...)
	b = canon.AppendString(b, kid)
	return append(b, `,"payload":`...)
}

// VerifyEnvelope checks a signed envelope and returns it with its payload.
// Trust is not tested here: callers compare the key id with their own set.
// Members besides the four are ignored and are not signed.
func VerifyEnvelope(v canon.Value) (*Envelope, error) {
	return verifyEnvelope(v, nil, nil)
}

// lastKey remembers the public key of the last key id read, for a run of
// envelopes that are mostly signed by one key (a receipt chain).
type lastKey struct {
	kid string
	pub ed25519.PublicKey
}

// verifyEnvelope is VerifyEnvelope writing the signed bytes into buf's
// storage when it is large enough (the envelope's PayloadBytes then live
// there, so buf must not be reused while the envelope is), and taking the
// public key from keys when it holds the same key id (nil: none).
func verifyEnvelope(v canon.Value, buf []byte, keys *lastKey) (*Envelope, error) {
	obj, ok := v.(*canon.Object)
	if !ok {
		return nil, &Failure{"WrongType", "a signed envelope must be an object"}
	}
	alg, _ := obj.Get("alg")
	algText, _ := alg.(string)
	if algText != "EdDSA" && algText != "ML-DSA-65" {
		return nil, invalid("unsupported signature algorithm")
	}
	kidV, _ := obj.Get("kid")
	payloadV, _ := obj.Get("payload")
	sigV, _ := obj.Get("signature")
	kid, okKid := kidV.(string)
	payload, okPayload := payloadV.(*canon.Object)
	sig, okSig := sigV.(string)
	if !okKid || !okPayload || !okSig {
		return nil, invalid("malformed signed envelope")
	}
	if algText == "ML-DSA-65" {
		// Refused explicitly: never reported as verified.
		return nil, invalid("unsupported algorithm ML-DSA-65")
	}
	// From here on every failure reads the same.
	fail := errInvalidSignature
	raw, err := DecodeBase64URL(sig)
	if err != nil || len(raw) != ed25519.SignatureSize {
		return nil, fail()
	}
	if !strings.HasPrefix(kid, ed25519Prefix) {
		// Any other key (an ML-DSA-65 key included) cannot check an EdDSA
		// signature.
		return nil, fail()
	}
	var pub ed25519.PublicKey
	if keys != nil && keys.pub != nil && keys.kid == kid {
		pub = keys.pub
	} else {
		if pub, err = PublicKeyFromID(kid); err != nil {
			return nil, fail()
		}
		if keys != nil {
			keys.kid, keys.pub = kid, pub
		}
	}
	// The signed bytes are written once; the payload's canonical bytes are
	// the part of them between the head and the closing brace.
	size := 1536
	if n := payload.TextLen(); n > 0 {
		size = len(domainTag) + len(algText) + len(kid) + n + 32
	}
	size += len(sig) + 16 // the tail of the envelope's own text
	if cap(buf) < size {
		buf = make([]byte, 0, size)
	}
	head := signedHead(buf[:0], algText, kid)
	var signed []byte
	var spans []canon.Span
	if text, textSpans := payload.Text(); text != "" {
		// Read as canonical text: its member ranges are already relative
		// to the payload's bytes.
		signed, spans = append(head, text...), textSpans
	} else {
		var err error
		if signed, spans, err = canon.AppendWithSpans(head, payload); err != nil {
			return nil, fail()
		}
		for i := range spans {
			spans[i].Start -= len(head)
			spans[i].End -= len(head)
		}
	}
	pb := signed[len(head):]
	signed = append(signed, '}')
	if !ed25519.Verify(pub, signed, raw) {
		return nil, fail()
	}
	env := &Envelope{Obj: obj, Alg: algText, Kid: kid, Payload: payload, PayloadBytes: pb, PayloadSpans: spans, signed: signed}
	if obj.Len() == 4 {
		tail := append(signed[len(signed):], `,"signature":`...)
		tail = canon.AppendString(tail, sig)
		env.tail = append(tail, '}')
	}
	return env, nil
}

// Digest returns the digest of the whole envelope as given, reusing the
// payload's canonical bytes when the envelope holds only its four members:
// the envelope's text then begins as the signed bytes do after the domain
// tag ({"alg", "kid" and "payload" in canonical order), and only the
// signature member follows the payload.
func (e *Envelope) Digest() (string, error) {
	if e.tail != nil {
		head := e.signed[len(domainTag) : len(e.signed)-1-len(e.PayloadBytes)]
		return canon.DigestOfParts(head, e.PayloadBytes, e.tail), nil
	}
	d, err := canon.Digest(e.Obj)
	if err != nil {
		return "", fromCanon(err)
	}
	return d, nil
}

// Sign builds an EdDSA envelope over a payload (used to make fixtures).
func Sign(priv ed25519.PrivateKey, payload *canon.Object) (*canon.Object, error) {
	kid := KeyID(priv.Public().(ed25519.PublicKey))
	pb, err := canon.Canonical(payload)
	if err != nil {
		return nil, fromCanon(err)
	}
	sig := ed25519.Sign(priv, SignedBytes("EdDSA", kid, pb))
	return canon.NewObject("alg", "EdDSA", "kid", kid, "payload", payload, "signature", EncodeBase64URL(sig)), nil
}
