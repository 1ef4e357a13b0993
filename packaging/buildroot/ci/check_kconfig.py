#!/usr/bin/python3
"""Reads the external tree's Config.in with kconfiglib (Debian's
python3-kconfiglib) inside Config.in.host, which declares the Buildroot
options it refers to, and checks what enabling quellmor does on a table of
toolchains and package sets.

    check_kconfig.py EXTERNAL_DIR
"""

import os
import sys

import kconfiglib

TOOLCHAIN = ("BR2_USE_MMU", "BR2_INSTALL_LIBSTDCPP", "BR2_TOOLCHAIN_HAS_THREADS",
             "BR2_TOOLCHAIN_GCC_AT_LEAST_12")

# name, options set before quellmor, whether quellmor can be enabled, and the
# options that must then be y / n.
CASES = [
    ("a C++ toolchain with threads and gcc 12, no TLS library yet", TOOLCHAIN, True,
     ("BR2_PACKAGE_LIBCURL", "BR2_PACKAGE_LIBCURL_FORCE_TLS", "BR2_PACKAGE_MBEDTLS",
      "BR2_PACKAGE_LIBCURL_MBEDTLS", "BR2_PACKAGE_LIBCURL_PROXY_SUPPORT", "BR2_PACKAGE_ZLIB",
      "BR2_PACKAGE_LIBBACKTRACE"),
     ("BR2_PACKAGE_LIBCURL_TLS_NONE", "BR2_PACKAGE_OPENSSL")),
    ("OpenSSL already chosen", TOOLCHAIN + ("BR2_PACKAGE_OPENSSL",), True,
     ("BR2_PACKAGE_LIBCURL_OPENSSL",), ("BR2_PACKAGE_MBEDTLS", "BR2_PACKAGE_LIBCURL_MBEDTLS")),
    ("mbed TLS already chosen", TOOLCHAIN + ("BR2_PACKAGE_MBEDTLS",), True,
     ("BR2_PACKAGE_LIBCURL_MBEDTLS",), ("BR2_PACKAGE_OPENSSL",)),
    ("no C++", tuple(o for o in TOOLCHAIN if o != "BR2_INSTALL_LIBSTDCPP"), False, (), ()),
    ("no threads", tuple(o for o in TOOLCHAIN if o != "BR2_TOOLCHAIN_HAS_THREADS"), False, (), ()),
    ("gcc older than 12", tuple(o for o in TOOLCHAIN if o != "BR2_TOOLCHAIN_GCC_AT_LEAST_12"), False,
     (), ()),
    ("no MMU", tuple(o for o in TOOLCHAIN if o != "BR2_USE_MMU"), False, (), ()),
]


def run(external: str) -> list:
    os.environ["BR2_EXTERNAL_QUELLMOR_PATH"] = os.path.abspath(external)
    # A reference to an option nobody declares is a misspelling here.
    os.environ["KCONFIG_WARN_UNDEF"] = "y"
    host = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Config.in.host")
    problems = []
    for name, enabled, possible, wanted_y, wanted_n in CASES:
        config = kconfiglib.Kconfig(host, warn_to_stderr=False)
        problems += [f"{name}: kconfig: {w}" for w in config.warnings]
        for option in enabled:
            config.syms[option].set_value("y")
        quellmor = config.syms["BR2_PACKAGE_QUELLMOR"]
        quellmor.set_value("y")
        if (quellmor.str_value == "y") != possible:
            problems.append(f"{name}: quellmor is {quellmor.str_value}, expected "
                            f"{'y' if possible else 'n'}")
            continue
        for option in wanted_y:
            if config.syms[option].str_value != "y":
                problems.append(f"{name}: {option} is not selected")
        for option in wanted_n:
            if config.syms[option].str_value != "n":
                problems.append(f"{name}: {option} is {config.syms[option].str_value}")
    return problems


if __name__ == "__main__":
    found = run(sys.argv[1])
    for problem in found:
        print(problem)
    print(f"{len(CASES)} configurations, {len(found)} problems")
    sys.exit(1 if found else 0)
