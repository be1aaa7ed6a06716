#!/usr/bin/env bash
echo "make run: the stress test is not built yet" >&2
exit 1
