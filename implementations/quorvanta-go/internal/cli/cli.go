// Package cli is the command line of the verifier: five calls, each reading
// JSON files, answering on standard output, and refusing with exit status 1
// and a one-line reason on standard error. Usage errors exit with 2.
package cli

import (
	"errors"
	"fmt"
	"io"
	"io/fs"
	"os"
	"strings"

	"quorvanta-go/internal/canon"
	"quorvanta-go/internal/verify"
)

const usage = `usage: quorvanta-verify <command> <files...>
  verify-capability capability.json request.json issuers.json
  verify-receipts receipts.json executors.json
  verify-policy-bundle bundle.json authorities.json POLICY_ID
  current-policy-version bundles.json [revoked.json]`

// Options hold what a call reads from outside its arguments.
type Options struct {
	Now func() verify.Instant // nil: the current UTC time
}

// Run executes one call and returns its exit status.
func Run(args []string, stdout, stderr io.Writer, opts Options) int {
	now := opts.Now
	if now == nil {
		now = verify.Now
	}
	if len(args) == 1 && (args[0] == "--help" || args[0] == "-h") {
		fmt.Fprintln(stdout, usage)
		return 0
	}
	if len(args) == 0 {
		fmt.Fprintln(stderr, usage)
		return 2
	}
	command, files := args[0], args[1:]
	arity := map[string][2]int{
		"verify-capability":      {3, 3},
		"verify-receipts":        {2, 2},
		"verify-policy-bundle":   {3, 3},
		"current-policy-version": {1, 2},
	}
	n, known := arity[command]
	if !known {
		fmt.Fprintf(stderr, "unknown command %q\n%s\n", command, usage)
		return 2
	}
	if len(files) < n[0] || len(files) > n[1] {
		fmt.Fprintf(stderr, "%s: wrong number of arguments\n%s\n", command, usage)
		return 2
	}
	out, err := call(command, files, now)
	if err != nil {
		fmt.Fprintln(stderr, oneLine(err.Error()))
		return 1
	}
	fmt.Fprintln(stdout, out)
	return 0
}

func call(command string, files []string, now func() verify.Instant) (string, error) {
	switch command {
	case "verify-capability":
		envelope, err := readJSON(files[0])
		if err != nil {
			return "", err
		}
		requestV, err := readJSON(files[1])
		if err != nil {
			return "", err
		}
		trusted, err := readKeyIDs(files[2])
		if err != nil {
			return "", err
		}
		request, err := verify.ReadRequest(requestV)
		if err != nil {
			return "", err
		}
		if _, err := verify.VerifyCapability(envelope, request, verify.CapabilityOptions{Trusted: trusted, Now: now()}); err != nil {
			return "", err
		}
		return "CAPABILITY VALID", nil
	case "verify-receipts":
		// The chain is checked while it is read, so the executors are read
		// first; their failure is still reported only after the chain's
		// own reading failure, as when each file is read in turn.
		data, err := readFile(files[0])
		if err != nil {
			return "", err
		}
		trusted, trustedErr := readKeyIDs(files[1])
		var readErr error
		if trustedErr != nil {
			if _, err := canon.Parse(data); err != nil {
				readErr = err
			}
		} else {
			readErr, err = verify.ReadReceiptChain(data, verify.ReceiptOptions{TrustedExecutors: trusted})
		}
		if readErr != nil {
			return "", readFailure(files[0], readErr)
		}
		if trustedErr != nil {
			return "", trustedErr
		}
		if err != nil {
			return "", err
		}
		return "RECEIPT CHAIN VALID", nil
	case "verify-policy-bundle":
		envelope, err := readJSON(files[0])
		if err != nil {
			return "", err
		}
		trusted, err := readKeyIDs(files[1])
		if err != nil {
			return "", err
		}
		if verify.IsBlank(files[2]) {
			return "", &verify.Failure{Kind: "InvalidInput", Msg: "policy_id must be a non-empty string"}
		}
		if _, err := verify.VerifyPolicyBundle(envelope, verify.BundleOptions{Trusted: trusted, ExpectedPolicyID: files[2], Now: now()}); err != nil {
			return "", err
		}
		return "POLICY BUNDLE VALID", nil
	default: // current-policy-version
		bundles, err := readJSON(files[0])
		if err != nil {
			return "", err
		}
		var revoked canon.Value
		if len(files) == 2 {
			if revoked, err = readJSON(files[1]); err != nil {
				return "", err
			}
		}
		version, err := verify.CurrentVersion(bundles, revoked, now())
		if err != nil {
			return "", err
		}
		if version == 0 {
			return `{"version": null}`, nil
		}
		return fmt.Sprintf(`{"version": %d}`, version), nil
	}
}

func readJSON(path string) (canon.Value, error) {
	data, err := readFile(path)
	if err != nil {
		return nil, err
	}
	v, err := canon.Parse(data)
	if err != nil {
		return nil, readFailure(path, err)
	}
	return v, nil
}

// readFile reads a whole file, failing as readJSON does.
func readFile(path string) ([]byte, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		if errors.Is(err, fs.ErrNotExist) {
			return nil, &verify.Failure{Kind: "NotFound", Msg: "no such file: " + path}
		}
		return nil, &verify.Failure{Kind: "InvalidInput", Msg: "cannot read " + path + ": " + err.Error()}
	}
	return data, nil
}

// readFailure is the failure of a file's JSON text.
func readFailure(path string, err error) error {
	return &verify.Failure{Kind: "InvalidInput", Msg: path + ": " + err.Error()}
}

// readKeyIDs reads a trusted set: an array of key-id texts (an empty array
// trusts nobody).
func readKeyIDs(path string) (verify.TrustSet, error) {
	v, err := readJSON(path)
	if err != nil {
		return nil, err
	}
	list, ok := v.([]canon.Value)
	if !ok {
		return nil, &verify.Failure{Kind: "WrongType", Msg: path + ": a trusted set must be an array of key ids"}
	}
	ids := make([]string, 0, len(list))
	for _, e := range list {
		s, ok := e.(string)
		if !ok {
			return nil, &verify.Failure{Kind: "WrongType", Msg: path + ": a trusted set must be an array of key ids"}
		}
		ids = append(ids, s)
	}
	return verify.NewTrustSet(ids), nil
}

// oneLine keeps a reason on one line.
func oneLine(s string) string {
	return strings.NewReplacer("\r", `\r`, "\n", `\n`).Replace(s)
}
