// Command quorvanta-verify is an independent verifier of capabilities,
// receipt chains and policy bundles, and the resolver of a policy's current
// version. Run it without arguments for its usage.
package main

import (
	"os"

	"quorvanta-go/internal/cli"
)

func main() {
	os.Exit(cli.Run(os.Args[1:], os.Stdout, os.Stderr, cli.Options{}))
}
