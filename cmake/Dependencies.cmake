# Every external package, found once, under the one target name that modules link:
#
#   Boost::headers, Boost::json   Boost 1.81 (Asio, Beast, URL are header-only)
#   Threads::Threads              the platform's threads
#   fmt::fmt                      formatting
#   PkgConfig::sodium             libsodium
#   PkgConfig::gnutls             GnuTLS
#   PkgConfig::ngtcp2             ngtcp2 1.11 or later with its GnuTLS crypto backend
#   PkgConfig::systemd            sd-bus
#   PkgConfig::libsecret          libsecret with GIO (the Secret Service client)
#   SQLite::SQLite3               SQLite 3
#   PkgConfig::icu                ICU (Unicode normalisation)
#   PkgConfig::icu_i18n           ICU's formatting of dates, relative dates and lists
#   PkgConfig::nettle             Nettle, hogweed and GMP (ciphers and keys of SSH key files)
#   Qt6::Core, Qt6::Gui, Qt6::Widgets, Qt6::Svg, Qt6::Test   Qt 6.4
#   GTest::gtest, GTest::gmock_main   GoogleTest (only when KR_TESTS)
#
# A module names these targets and never calls find_package or pkg_check_modules itself;
# a new dependency is added here, with its Debian package in scripts/install-deps.sh.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET GLOBAL libsodium)
pkg_check_modules(gnutls REQUIRED IMPORTED_TARGET GLOBAL gnutls)
pkg_check_modules(ngtcp2 REQUIRED IMPORTED_TARGET GLOBAL libngtcp2>=1.11 libngtcp2_crypto_gnutls>=1.11)
pkg_check_modules(systemd REQUIRED IMPORTED_TARGET GLOBAL libsystemd)
pkg_check_modules(libsecret REQUIRED IMPORTED_TARGET GLOBAL libsecret-1 gio-2.0)
pkg_check_modules(icu REQUIRED IMPORTED_TARGET GLOBAL icu-uc)
pkg_check_modules(icu_i18n REQUIRED IMPORTED_TARGET GLOBAL icu-i18n icu-uc)
pkg_check_modules(nettle REQUIRED IMPORTED_TARGET GLOBAL nettle hogweed gmp)

find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg Test)
# Qt's test library hands every program that links it the program's own source and build folders
# as definitions, for its test-data lookup and main macro, which nothing here uses. They name the
# checkout on each compile command, so no object of those programs was shared between checkouts
# through the compiler cache.
get_target_property(kr_qt_test_definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
list(FILTER kr_qt_test_definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${kr_qt_test_definitions}")

if(KR_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
