"""The benchmark's parts, one module per job; bench/run-bench puts them together."""
