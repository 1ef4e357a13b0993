# Reads the external tree's make files as Buildroot does, with just enough of
# Buildroot's package infrastructure to run the steps CI can run without it:
#   make -f buildroot.mk BR2_EXTERNAL_QUELLMOR_PATH=DIR print-QUELLMOR_CONF_OPTS
#   make -f buildroot.mk BR2_EXTERNAL_QUELLMOR_PATH=DIR TARGET_DIR=DIR install-init-sysv
INSTALL = install

# As in Buildroot: a package's directory and name come from the .mk file
# being read when its infrastructure macro is expanded.
pkgdir = $(dir $(lastword $(MAKEFILE_LIST)))
pkgname = $(lastword $(subst /, ,$(pkgdir)))
uppercase = $(shell echo $(1) | tr a-z- A-Z_)
cmake-package = $(call uppercase,$(pkgname))_PKGDIR := $(pkgdir)

include $(BR2_EXTERNAL_QUELLMOR_PATH)/external.mk

.PHONY: install-init-sysv
install-init-sysv:
	$(QUELLMOR_INSTALL_INIT_SYSV)

print-%:
	@echo '$($*)'
