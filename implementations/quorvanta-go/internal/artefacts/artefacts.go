// Package artefacts lets tests obtain artefacts made by the reference
// library: the program named by QV_ARTEFACTS writes them, and canonicalises
// JSON values for the byte-for-byte comparison. Tests skip when the variable
// is unset, except under CI=true, where they fail.
package artefacts

import (
	"bytes"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
)

// Program returns the artefact writer's path, or skips (fails under CI).
func Program(t testing.TB) string {
	t.Helper()
	p := os.Getenv("QV_ARTEFACTS")
	if p == "" {
		if os.Getenv("CI") == "true" {
			t.Fatal("QV_ARTEFACTS is not set; under CI the cross-checks must run")
		}
		t.Skip("QV_ARTEFACTS is not set: skipping the cross-checks against the reference library")
	}
	return p
}

// Write asks the reference library for a fresh set of artefacts and returns
// the directory that holds them.
func Write(t testing.TB) string {
	t.Helper()
	prog := Program(t)
	dir := t.TempDir()
	out, err := exec.Command(prog, "write", dir).CombinedOutput()
	if err != nil {
		t.Fatalf("%s write: %v\n%s", prog, err, out)
	}
	return dir
}

// Read returns the bytes of one artefact file.
func Read(t testing.TB, dir, name string) []byte {
	t.Helper()
	b, err := os.ReadFile(filepath.Join(dir, name))
	if err != nil {
		t.Fatal(err)
	}
	return b
}

// Canonical hands a JSON array text to the reference writer and returns, per
// element, the lower-case hex of its canonical bytes or "error".
func Canonical(t testing.TB, arrayText []byte) []string {
	t.Helper()
	prog := Program(t)
	path := filepath.Join(t.TempDir(), "values.json")
	if err := os.WriteFile(path, arrayText, 0o600); err != nil {
		t.Fatal(err)
	}
	var stdout, stderr bytes.Buffer
	cmd := exec.Command(prog, "canonical", path)
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	if err := cmd.Run(); err != nil {
		t.Fatalf("%s canonical: %v\n%s", prog, err, stderr.String())
	}
	return strings.Split(strings.TrimRight(stdout.String(), "\n"), "\n")
}
