################################################################################
#
# quellmor
#
################################################################################

# The project version of CMakeLists.txt, which Buildroot cannot read;
# packaging.buildroot_version checks that the two agree.
QUELLMOR_VERSION = 0.1.0
# Built from the tree this external lives in (see docs/buildroot.md for a
# release tarball instead).
QUELLMOR_SITE = $(BR2_EXTERNAL_QUELLMOR_PATH)/../..
QUELLMOR_SITE_METHOD = local
QUELLMOR_LICENSE = Proprietary
QUELLMOR_DEPENDENCIES = libcurl zlib libbacktrace
QUELLMOR_CONF_OPTS = -DQUELLMOR_WERROR=OFF

define QUELLMOR_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(QUELLMOR_PKGDIR)/S95quellmor \
		$(TARGET_DIR)/etc/init.d/S95quellmor
endef

$(eval $(cmake-package))
