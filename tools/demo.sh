#!/usr/bin/env bash
# The example job: filled in with the command-line tool.
set -euo pipefail
BUILD=$1
echo "libquillet2 built in $BUILD/bin:"
ls "$BUILD/bin"
