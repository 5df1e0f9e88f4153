// Benchmarks of the verifier. Run from the module directory:
//
//	go test -run '^$' -bench . -benchtime 5x ./bench/
//
// BenchmarkReceiptChain compares verify-receipts over a 1,000-receipt chain
// (reading included, as the call reads: each receipt checked as it is read) with 1,000 bare crypto/ed25519 verifications of the same
// signed bytes in the same process and reports the ratios (target: at least
// 0.8 of processor time, the median over the runs; run it with -benchtime
// 20x or more on a busy machine). BenchmarkCalls runs the five
// calls of the cross-check on artefacts of the reference library (needs
// QV_ARTEFACTS and the go tool), once through "go run" with a warm build
// cache and once through a binary built beforehand.
package bench

import (
	"crypto/ed25519"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"runtime"
	"sort"
	"syscall"
	"testing"
	"time"

	"quorvanta-go/internal/artefacts"
	"quorvanta-go/internal/canon"
	"quorvanta-go/internal/verify"
)

// chain builds n receipts shaped like the reference library's, linked and
// signed by one executor key, and returns them as the JSON text of the file.
func chain(b *testing.B, n int) (ed25519.PrivateKey, []byte) {
	priv := ed25519.NewKeyFromSeed(make([]byte, 32))
	kid := verify.KeyID(priv.Public().(ed25519.PublicKey))
	var prev canon.Value
	entries := make([]canon.Value, 0, n)
	for i := 0; i < n; i++ {
		p := canon.NewObject(
			"type", "quorvanta:PhysicalActionReceipt", "version", "0.1", "executor", kid,
			"capability_id", fmt.Sprintf("quorvanta:cap:%064x", i),
			"request_digest", fmt.Sprintf("sha256:%064x", i*7),
			"agent", "urn:quorvanta:conformance:agent:1", "target", "urn:quorvanta:conformance:target:door-7",
			"action", "open", "purpose", "delivery", "result", "succeeded",
			"started_at", "2026-12-16T00:42:43.229257Z", "finished_at", "2026-12-16T00:42:43.229258Z",
			"evidence_hash", nil, "previous_receipt_hash", nil,
			"approval_tier", canon.Int{N: 0}, "constraints", &canon.Object{}, "parent_capability_id", nil)
		if prev != nil {
			d, _ := canon.Digest(prev)
			p.Set("previous_receipt_hash", d)
		}
		id, _ := canon.ContentID("quorvanta:receipt", p)
		p.Set("receipt_id", id)
		env, err := verify.Sign(priv, p)
		if err != nil {
			b.Fatal(err)
		}
		entries = append(entries, env)
		prev = env
	}
	text, err := canon.Canonical(entries)
	if err != nil {
		b.Fatal(err)
	}
	return priv, text
}

func BenchmarkReceiptChain(b *testing.B) {
	const n = 1000
	priv, text := chain(b, n)
	pub := priv.Public().(ed25519.PublicKey)
	trusted := verify.NewTrustSet([]string{verify.KeyID(pub)})
	// The baseline verifies exactly the chain's own signed bytes.
	parsed, err := canon.Parse(text)
	if err != nil {
		b.Fatal(err)
	}
	msgs := make([][]byte, n)
	sigs := make([][]byte, n)
	for i, e := range parsed.([]canon.Value) {
		env, err := verify.VerifyEnvelope(e)
		if err != nil {
			b.Fatal(err)
		}
		msgs[i] = verify.SignedBytes(env.Alg, env.Kid, env.PayloadBytes)
		sigV, _ := env.Obj.Get("signature")
		if sigs[i], err = verify.DecodeBase64URL(sigV.(string)); err != nil {
			b.Fatal(err)
		}
	}

	// The machine may be shared, so the two are compared by the processor
	// time this process spends on each (all its threads, the garbage
	// collector's included), in alternating runs that each start after a
	// collection, so one run does not pay for the garbage of another; the
	// ratio is the median of the runs' ratios, which a disturbed run does
	// not move. Wall time, which counts time lost to other processes, is
	// reported beside it.
	var chainCPU, rawCPU, chainWall, rawWall time.Duration
	ratios := make([]float64, 0, b.N)
	for i := 0; i < b.N; i++ {
		runtime.GC()
		cpu, start := processCPU(), time.Now()
		for j := 0; j < n; j++ {
			if !ed25519.Verify(pub, msgs[j], sigs[j]) {
				b.Fatal("raw verification failed")
			}
		}
		raw := processCPU() - cpu
		rawWall += time.Since(start)

		runtime.GC()
		cpu, start = processCPU(), time.Now()
		readErr, err := verify.ReadReceiptChain(text, verify.ReceiptOptions{TrustedExecutors: trusted})
		if readErr != nil || err != nil {
			b.Fatal(readErr, err)
		}
		chained := processCPU() - cpu
		chainWall += time.Since(start)
		rawCPU += raw
		chainCPU += chained
		if chained > 0 {
			ratios = append(ratios, float64(raw)/float64(chained))
		}
	}
	sort.Float64s(ratios)
	per := func(d time.Duration) float64 { return float64(d.Microseconds()) / 1000 / float64(b.N) }
	b.ReportMetric(per(chainCPU), "chain_cpu_ms")
	b.ReportMetric(per(rawCPU), "raw_cpu_ms")
	if len(ratios) > 0 {
		b.ReportMetric(ratios[len(ratios)/2], "raw/chain_cpu")
	}
	b.ReportMetric(float64(rawWall)/float64(chainWall), "raw/chain_wall")
}

// processCPU is the user and system time this process has used so far.
func processCPU() time.Duration {
	var u syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &u); err != nil {
		return 0
	}
	return time.Duration(u.Utime.Nano() + u.Stime.Nano())
}

func BenchmarkCalls(b *testing.B) {
	dir := artefacts.Write(b)
	if _, err := exec.LookPath("go"); err != nil {
		b.Skip("the go tool is not on the search path")
	}
	module, err := filepath.Abs("..")
	if err != nil {
		b.Fatal(err)
	}
	binary := filepath.Join(b.TempDir(), "quorvanta-verify")
	build := exec.Command("go", "build", "-o", binary, "./cmd/quorvanta-verify")
	build.Dir = module
	if out, err := build.CombinedOutput(); err != nil {
		b.Fatalf("go build: %v\n%s", err, out)
	}
	p := func(name string) string { return filepath.Join(dir, name) }
	calls := [][]string{
		{"verify-capability", p("capability.json"), p("request.json"), p("issuers.json")},
		{"verify-receipts", p("receipts.json"), p("executors.json")},
		{"verify-policy-bundle", p("policy-bundle-v2.json"), p("policy-authorities.json"), "urn:quorvanta:conformance:independent:policy"},
		{"current-policy-version", p("policy-bundles.json")},
		{"current-policy-version", p("policy-bundles.json"), p("policy-revoked.json")},
	}
	run := func(b *testing.B, prefix []string) {
		start := time.Now()
		for i := 0; i < b.N; i++ {
			for _, c := range calls {
				cmd := exec.Command(prefix[0], append(append([]string{}, prefix[1:]...), c...)...)
				cmd.Dir = module
				cmd.Env = os.Environ()
				if out, err := cmd.CombinedOutput(); err != nil {
					b.Fatalf("%v: %v\n%s", c, err, out)
				}
			}
		}
		b.ReportMetric(float64(time.Since(start).Milliseconds())/float64(b.N), "ms/five-calls")
	}
	// Warm the build cache once before timing "go run".
	warm := exec.Command("go", "build", "-o", os.DevNull, "./cmd/quorvanta-verify")
	warm.Dir = module
	if out, err := warm.CombinedOutput(); err != nil {
		b.Fatalf("go build: %v\n%s", err, out)
	}
	b.Run("go-run", func(b *testing.B) { run(b, []string{"go", "run", "./cmd/quorvanta-verify"}) })
	b.Run("prebuilt", func(b *testing.B) { run(b, []string{binary}) })
}
