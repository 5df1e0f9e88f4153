package main

import (
	"bytes"
	"encoding/json"
	"os"
	"os/exec"
	"path/filepath"
	"testing"

	"quorvanta-go/internal/artefacts"
)

// The test binary stands in for the program: started again with
// QV_VERIFY_AS_MAIN=1 it runs main with the arguments that follow "--".
func TestMain(m *testing.M) {
	if os.Getenv("QV_VERIFY_AS_MAIN") == "1" {
		for i, a := range os.Args {
			if a == "--" {
				os.Args = append([]string{os.Args[0]}, os.Args[i+1:]...)
				break
			}
		}
		main()
		return
	}
	os.Exit(m.Run())
}

func runMain(t *testing.T, args ...string) (int, string, string) {
	t.Helper()
	cmd := exec.Command(os.Args[0], append([]string{"-test.run=^$", "--"}, args...)...)
	cmd.Env = append(os.Environ(), "QV_VERIFY_AS_MAIN=1")
	var stdout, stderr bytes.Buffer
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	err := cmd.Run()
	status := 0
	if ee, ok := err.(*exec.ExitError); ok {
		status = ee.ExitCode()
	} else if err != nil {
		t.Fatal(err)
	}
	return status, stdout.String(), stderr.String()
}

// The five calls of the cross-check, as separate processes on artefacts of
// the reference library, with the outputs and statuses the caller tests.
func TestCrossCheckCalls(t *testing.T) {
	dir := artefacts.Write(t)
	p := func(name string) string { return filepath.Join(dir, name) }
	for _, c := range []struct {
		args []string
		want string
	}{
		{[]string{"verify-capability", p("capability.json"), p("request.json"), p("issuers.json")}, "CAPABILITY VALID\n"},
		{[]string{"verify-receipts", p("receipts.json"), p("executors.json")}, "RECEIPT CHAIN VALID\n"},
		{[]string{"verify-policy-bundle", p("policy-bundle-v2.json"), p("policy-authorities.json"), "urn:quorvanta:conformance:independent:policy"}, "POLICY BUNDLE VALID\n"},
	} {
		status, out, errText := runMain(t, c.args...)
		if status != 0 || out != c.want {
			t.Errorf("%s: status %d, stdout %q, stderr %q", c.args[0], status, out, errText)
		}
	}
	for _, c := range []struct {
		args []string
		want float64
	}{
		{[]string{"current-policy-version", p("policy-bundles.json")}, 2},
		{[]string{"current-policy-version", p("policy-bundles.json"), p("policy-revoked.json")}, 1},
	} {
		status, out, errText := runMain(t, c.args...)
		var answer map[string]interface{}
		if status != 0 || json.Unmarshal([]byte(out), &answer) != nil || answer["version"] != c.want {
			t.Errorf("%v: status %d, stdout %q, stderr %q", c.args, status, out, errText)
		}
	}
}

func TestExitStatuses(t *testing.T) {
	if status, _, errText := runMain(t); status != 2 || errText == "" {
		t.Errorf("no arguments: status %d, stderr %q", status, errText)
	}
	missing := filepath.Join(t.TempDir(), "absent.json")
	status, out, errText := runMain(t, "verify-receipts", missing, missing)
	if status != 1 || out != "" || errText != "NotFound: no such file: "+missing+"\n" {
		t.Errorf("absent file: status %d, stdout %q, stderr %q", status, out, errText)
	}
}
