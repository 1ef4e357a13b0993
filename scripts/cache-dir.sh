# shellcheck shell=bash
# QUELLMOR_CACHE_DIR: where what takes minutes to make and outlives any build
# tree is kept between runs (the lean libcurl, the target sysroots), so that a
# fresh build directory or a CI run on the same machine reuses it. Sourced by
# the scripts; cmake/cache-dir.cmake reads the default from the line below, so
# that it is written once.
QUELLMOR_CACHE_DIR=${QUELLMOR_CACHE_DIR:-/var/cache/quellmor}
