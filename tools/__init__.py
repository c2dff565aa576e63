"""The developer's tools: the runner of `make run` (`tools.runner`), and the set-up scripts."""
