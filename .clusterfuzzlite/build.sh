#!/bin/bash -eu
# The base builder's entry point: the targets are built and packed into $OUT by Fuzz/build.sh.
exec "$SRC/namebuffer/Fuzz/build.sh"
