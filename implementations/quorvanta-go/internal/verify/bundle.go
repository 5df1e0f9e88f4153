package verify

import (
	"bytes"
	"fmt"
	"strconv"
	"strings"

	"quorvanta-go/internal/canon"
)

// BundleOptions configure VerifyPolicyBundle. A nil Trusted tests nothing;
// an empty one trusts nobody. An empty ExpectedPolicyID imposes none.
type BundleOptions struct {
	Trusted          TrustSet
	ExpectedPolicyID string
	Now              Instant
}

// VerifyPolicyBundle checks a signed policy bundle and returns its payload.
func VerifyPolicyBundle(envV canon.Value, opts BundleOptions) (*canon.Object, error) {
	env, err := VerifyEnvelope(envV)
	if err != nil {
		return nil, err
	}
	p := env.Payload
	if get(p, "type") != "quorvanta:PolicyBundle" {
		return nil, invalid("wrong policy bundle type")
	}
	if get(p, "schema_version") != "0.1" {
		return nil, invalid("unsupported policy bundle version")
	}
	if opts.Trusted != nil && !opts.Trusted.Holds(get(p, "issuer")) {
		return nil, invalid("untrusted policy authority")
	}
	if issuer, _ := get(p, "issuer").(string); issuer != env.Kid {
		return nil, invalid("policy bundle issuer does not match signing key")
	}
	if !nonBlankText(get(p, "policy_id")) {
		return nil, invalid("policy_id must be a non-empty string")
	}
	if opts.ExpectedPolicyID != "" && get(p, "policy_id") != opts.ExpectedPolicyID {
		return nil, invalid("policy bundle is for a different policy")
	}
	if _, err := bundleVersion(p); err != nil {
		return nil, err
	}
	if err := checkPreviousDigest(p); err != nil {
		return nil, err
	}
	rules, ok := get(p, "rules").([]canon.Value)
	if !ok || len(rules) == 0 {
		return nil, invalid("a policy bundle must contain at least one rule")
	}
	want, err := canon.Digest(canon.NewObject("rules", rules))
	if err != nil || get(p, "policy_digest") != want {
		return nil, invalid("policy rules do not match the signed digest")
	}
	for _, r := range rules {
		if err := checkRule(r); err != nil {
			return nil, err
		}
	}
	notBefore, notAfter, err := bundleWindow(p)
	if err != nil {
		return nil, err
	}
	if opts.Now < notBefore || opts.Now >= notAfter {
		return nil, invalid("policy bundle is outside its validity window")
	}
	return p, nil
}

func bundleVersion(p *canon.Object) (int64, error) {
	v, ok := get(p, "version").(canon.Int)
	if !ok || !v.InSafeRange() || v.N < 1 {
		return 0, invalid("bundle version must be a positive integer")
	}
	return v.N, nil
}

func checkPreviousDigest(p *canon.Object) error {
	switch v := get(p, "previous_version_digest").(type) {
	case nil:
		return nil
	case string:
		if !isDigestText(v) {
			return invalid("previous_version_digest must be a sha256 digest or None")
		}
		return nil
	default:
		return &Failure{"WrongType", "previous_version_digest must be a sha256 digest or None"}
	}
}

// bundleWindow reads not_before and not_after and checks that the window is
// not empty.
func bundleWindow(p *canon.Object) (Instant, Instant, error) {
	nbV, ok := p.Get("not_before")
	if !ok {
		return 0, 0, &Failure{"MissingField", "not_before"}
	}
	naV, ok := p.Get("not_after")
	if !ok {
		return 0, 0, &Failure{"MissingField", "not_after"}
	}
	nb, err := ParseTime(nbV)
	if err != nil {
		return 0, 0, err
	}
	na, err := ParseTime(naV)
	if err != nil {
		return 0, 0, err
	}
	if na <= nb {
		return 0, 0, invalid("not_after must be after not_before")
	}
	return nb, na, nil
}

func ruleInvalid(detail string) error { return invalid("invalid policy rule: " + detail) }

// checkRule tests that a rule object reads back into a valid policy rule.
func checkRule(v canon.Value) error {
	r, ok := v.(*canon.Object)
	if !ok {
		return invalid("each policy rule must be an object")
	}
	for _, name := range []string{"policy_id", "issuer", "target", "effect", "actions"} {
		if !r.Has(name) {
			return ruleInvalid("'" + name + "'")
		}
	}
	// Members of the wrong form are invalid, never reinterpreted.
	for _, name := range []string{"actions", "subjects", "purposes", "obligations"} {
		if v, present := r.Get(name); present {
			if _, ok := textArray(v); !ok {
				return ruleInvalid(name + " must be a list of strings")
			}
		}
	}
	if v, present := r.Get("priority"); present {
		if i, ok := v.(canon.Int); !ok || !i.InSafeRange() {
			return ruleInvalid("priority must be an integer")
		}
	}
	effect := get(r, "effect")
	if effect != "allow" && effect != "deny" {
		return ruleInvalid("effect must be allow or deny")
	}
	actions, _ := textArray(get(r, "actions"))
	if len(actions) == 0 {
		return ruleInvalid("a policy rule must contain at least one action")
	}
	for _, name := range []string{"policy_id", "issuer", "target"} {
		if !nonBlankText(get(r, name)) {
			return ruleInvalid(name + " must be a non-empty string")
		}
	}
	for _, name := range []string{"actions", "subjects", "purposes"} {
		v, present := r.Get(name)
		if !present {
			continue // subjects and purposes default to ["*"]
		}
		if !nonBlankTextList(v) {
			return ruleInvalid(name + " must contain non-empty strings")
		}
	}
	for _, name := range []string{"constraints", "source"} {
		if v, present := r.Get(name); present {
			if _, ok := v.(*canon.Object); !ok {
				return ruleInvalid("constraints and source must be objects")
			}
		}
	}
	return nil
}

// CurrentVersion returns the current version among bundle payloads of one
// policy: the highest version, not revoked, whose window [not_before,
// not_after) holds now. It returns 0 when no version qualifies. revoked holds
// "<policy id>:<version>" texts. Payloads are read, not verified again (they
// carry no signature), but every one must be well formed, all must name the
// same policy, and two different payloads for one version are refused.
func CurrentVersion(bundlesV canon.Value, revokedV canon.Value, now Instant) (int64, error) {
	bundles, ok := bundlesV.([]canon.Value)
	if !ok {
		return 0, &Failure{"WrongType", "policy bundles must be an array of bundle payloads"}
	}
	revoked := map[string]map[int64]bool{}
	if revokedV != nil {
		list, ok := textArray(revokedV)
		if !ok {
			return 0, &Failure{"WrongType", "revoked versions must be an array of texts"}
		}
		for _, entry := range list {
			id, version, ok := splitRevoked(entry)
			if !ok {
				return 0, invalid("revoked version " + strconv.Quote(entry) + " is not \"<policy id>:<version>\"")
			}
			if revoked[id] == nil {
				revoked[id] = map[int64]bool{}
			}
			revoked[id][version] = true
		}
	}
	policyID := ""
	stored := map[int64][]byte{}
	best := int64(0)
	for i, b := range bundles {
		p, ok := b.(*canon.Object)
		if !ok {
			return 0, &Failure{"WrongType", fmt.Sprintf("policy bundle %d must be an object", i+1)}
		}
		if get(p, "type") != "quorvanta:PolicyBundle" {
			return 0, invalid(fmt.Sprintf("policy bundle %d: wrong policy bundle type", i+1))
		}
		if get(p, "schema_version") != "0.1" {
			return 0, invalid(fmt.Sprintf("policy bundle %d: unsupported policy bundle version", i+1))
		}
		id, ok := get(p, "policy_id").(string)
		if !ok || isBlank(id) {
			return 0, invalid(fmt.Sprintf("policy bundle %d: policy_id must be a non-empty string", i+1))
		}
		if i == 0 {
			policyID = id
		} else if id != policyID {
			return 0, invalid("policy bundles name more than one policy")
		}
		version, err := bundleVersion(p)
		if err != nil {
			return 0, invalid(fmt.Sprintf("policy bundle %d: %s", i+1, err.(*Failure).Msg))
		}
		form, err := canon.Canonical(p)
		if err != nil {
			return 0, fromCanon(err)
		}
		if earlier, dup := stored[version]; dup {
			if !bytes.Equal(earlier, form) {
				return 0, invalid("a different bundle is already active for this version")
			}
		}
		stored[version] = form
		nb, na, err := bundleWindow(p)
		if err != nil {
			f := err.(*Failure)
			return 0, &Failure{f.Kind, fmt.Sprintf("policy bundle %d: %s", i+1, f.Msg)}
		}
		if revoked[id][version] || now < nb || now >= na {
			continue
		}
		if version > best {
			best = version
		}
	}
	return best, nil
}

// splitRevoked splits "<policy id>:<version>" at its last colon; the version
// must be a positive decimal integer without sign or leading zeros.
func splitRevoked(entry string) (string, int64, bool) {
	i := strings.LastIndexByte(entry, ':')
	if i <= 0 || i == len(entry)-1 {
		return "", 0, false
	}
	id, digits := entry[:i], entry[i+1:]
	if isBlank(id) || digits[0] == '0' {
		return "", 0, false
	}
	for _, c := range digits {
		if c < '0' || c > '9' {
			return "", 0, false
		}
	}
	n, err := strconv.ParseInt(digits, 10, 64)
	if err != nil || n > canon.MaxSafe {
		return "", 0, false
	}
	return id, n, true
}
