package verify

import (
	"fmt"
	"sort"
	"strings"

	"quorvanta-go/internal/canon"
)

// ReceiptOptions configure VerifyReceiptChain. A nil set tests nothing.
type ReceiptOptions struct {
	TrustedExecutors      TrustSet
	ExpectedCapabilityIDs TrustSet
}

// VerifyReceiptChain walks a chain of receipt envelopes in order and returns
// nil when every link holds, or the first broken one as a Failure whose
// message names the entry (counted from 1) and the reason. An empty chain
// holds.
func VerifyReceiptChain(entriesV canon.Value, opts ReceiptOptions) error {
	entries, ok := entriesV.([]canon.Value)
	if !ok {
		return &Failure{"WrongType", "a receipt chain must be an array of receipt envelopes"}
	}
	c := NewChainChecker(opts, len(entries))
	for _, entry := range entries {
		c.Add(entry)
	}
	return c.Result()
}

// ReadReceiptChain reads a chain from its JSON text and verifies it as
// VerifyReceiptChain does, each receipt as soon as it is read (canon.
// ParseEach), so the chain is never held whole. readErr is the reading
// failure, exactly canon.Parse's, and wins over every other; err is what
// VerifyReceiptChain would return for the value read. data must not change
// during the call; nothing read from it is kept after.
func ReadReceiptChain(data []byte, opts ReceiptOptions) (readErr, err error) {
	// About one receipt per kilobyte of text.
	c := NewChainChecker(opts, len(data)/1024)
	// No value read outlives this call (every failure's text is a copy), so
	// the values may share data's bytes.
	v, isArray, readErr := canon.ParseEachInPlace(data, c.Add)
	if readErr != nil {
		return readErr, nil
	}
	if !isArray {
		// The refusal names no part of the value.
		return nil, VerifyReceiptChain(v, opts)
	}
	return nil, c.Result()
}

// ChainChecker verifies a receipt chain one envelope at a time, in order:
// Add each entry, then Result. It keeps only the previous envelope and the
// capability ids seen, so a chain being read need not be held whole. Not
// safe for concurrent use.
type ChainChecker struct {
	opts     ReceiptOptions
	seen     map[string]struct{}
	previous *Envelope
	// Only the previous envelope is kept, so two buffers for the signed
	// bytes serve the whole chain.
	buffers [2][]byte
	key     lastKey
	n       int
	failure error
}

// NewChainChecker starts an empty chain; sizeHint is the number of entries
// expected, or 0 when unknown.
func NewChainChecker(opts ReceiptOptions, sizeHint int) *ChainChecker {
	return &ChainChecker{opts: opts, seen: make(map[string]struct{}, sizeHint)}
}

// Add checks the next entry of the chain. After the first broken link the
// remaining entries are not looked at.
func (c *ChainChecker) Add(entry canon.Value) {
	if c.failure != nil {
		return
	}
	i := c.n
	c.n++
	env, err := verifyReceipt(entry, c.previous, c.seen, c.opts, c.buffers[i%2], &c.key)
	if err != nil {
		c.failure = invalid(fmt.Sprintf("receipt %d: %s", i+1, err))
		c.previous = nil
		return
	}
	c.buffers[i%2] = env.signed[:0]
	c.previous = env
}

// Result is nil when every link added holds, else the first broken one.
func (c *ChainChecker) Result() error {
	if c.failure != nil {
		return c.failure
	}
	// The last envelope must be one a next receipt could link to, as every
	// earlier one was: an envelope without a digest (an ignored member that
	// canonical JSON refuses) makes the chain invalid.
	if c.previous != nil {
		if _, err := c.previous.Digest(); err != nil {
			return invalid(fmt.Sprintf("receipt %d: the envelope has no digest", c.n))
		}
	}
	return nil
}

type reason string

func (r reason) Error() string { return string(r) }

func verifyReceipt(entry canon.Value, previous *Envelope, seen map[string]struct{}, opts ReceiptOptions, buf []byte, keys *lastKey) (*Envelope, error) {
	env, err := verifyEnvelope(entry, buf, keys)
	if err != nil {
		if f, ok := err.(*Failure); ok {
			return nil, reason(f.Msg)
		}
		return nil, err
	}
	p := env.Payload
	if get(p, "type") != "quorvanta:PhysicalActionReceipt" {
		return nil, reason("wrong receipt type")
	}
	version, _ := get(p, "version").(string)
	if version != "0.1" && version != "1.0" {
		return nil, reason("unsupported receipt version")
	}
	if version == "1.0" {
		results, hasResults := p.Get("obligation_results")
		failure, hasFailure := p.Get("failure_reason")
		if !hasResults && !hasFailure {
			return nil, reason("a version 1.0 receipt carries neither obligation results nor a failure reason")
		}
		if hasFailure && !nonBlankText(failure) {
			return nil, reason("failure_reason must be a non-empty string when provided")
		}
		if hasResults {
			if err := checkObligationResults(results); err != nil {
				return nil, err
			}
		}
	}
	executor, _ := get(p, "executor").(string)
	if executor != env.Kid {
		return nil, reason("receipt executor does not match signing key")
	}
	if opts.TrustedExecutors != nil && !opts.TrustedExecutors.Holds(executor) {
		return nil, reason("untrusted receipt executor")
	}
	capID, ok := get(p, "capability_id").(string)
	if !ok {
		return nil, reason("receipt has no capability id")
	}
	if _, dup := seen[capID]; dup {
		return nil, reason("capability already has a receipt earlier in the chain")
	}
	if opts.ExpectedCapabilityIDs != nil && !opts.ExpectedCapabilityIDs.Holds(capID) {
		return nil, reason("receipt for an unexpected capability")
	}
	seen[capID] = struct{}{}
	receiptID, ok := get(p, "receipt_id").(string)
	if !ok {
		return nil, reason("receipt has no receipt id")
	}
	if env.ContentIDWithout("quorvanta:receipt", "receipt_id") != receiptID {
		return nil, reason("receipt identifier is inconsistent")
	}
	prev, hasPrev := p.Get("previous_receipt_hash")
	if previous == nil {
		if !hasPrev || prev != nil {
			return nil, reason("the first receipt must not link to a previous receipt")
		}
	} else {
		d, err := previous.Digest()
		if err != nil || prev != d {
			return nil, reason("previous_receipt_hash does not match the previous receipt")
		}
	}
	return env, nil
}

var resultMembers = map[string]bool{"status": true, "obligation": true, "failure_reason": true}

// checkObligationResults runs the obligation-result tests, one element at a
// time, each through all tests before the next.
func checkObligationResults(v canon.Value) error {
	list, ok := v.([]canon.Value)
	if !ok || len(list) == 0 {
		return reason("obligation_results must be a non-empty list when provided")
	}
	for _, e := range list {
		r, ok := e.(*canon.Object)
		if !ok {
			return reason("obligation_results entries must be objects")
		}
		var extra []string
		for _, k := range r.Keys {
			if !resultMembers[k] {
				extra = append(extra, k)
			}
		}
		if len(extra) > 0 {
			sort.Strings(extra)
			return reason("unsupported obligation result fields: " + strings.Join(extra, ", "))
		}
		if s, ok := get(r, "obligation").(string); !ok || !knownObligations[s] {
			return reason("unknown obligation in result")
		}
		status, _ := get(r, "status").(string)
		if status != "failed" && status != "pending" && status != "satisfied" {
			return reason("invalid obligation status")
		}
		fr, hasFR := r.Get("failure_reason")
		if hasFR && fr != nil && !nonBlankText(fr) {
			return reason("obligation failure_reason must be a non-empty string or null")
		}
		if status == "failed" && !nonBlankText(fr) {
			return reason("a failed obligation requires a non-empty failure_reason")
		}
	}
	return nil
}
