# The Debian package (`cpack -G DEB` in a build folder): everything `cmake --install` lays out,
# under /usr. The library dependencies come from dpkg-shlibdeps; the programs `ringvane device
# start` runs are named here, as no library link shows them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ringvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ringvane maintainers")
set(RINGVANE_PACKAGE_MAINTAINER "Ringvane maintainers <maintainers@users.noreply.c-seed-082ae67f.example>"
    CACHE STRING "the Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT ${RINGVANE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "phone dialer that places calls through Google Voice, on an emulated phone")
# (CPack puts the summary above it, as the synopsis line.)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ringvane makes a phone's dialer place outgoing calls through the user's
Google Voice account: for every call it chooses, from the user's settings,
per-prefix rules and favoured recipients, between the carrier, a service
access number, a call back and an offline dial, or it asks.
.
This package holds the dialer's library and its reset plug-in, the
Lanternbook rules editor, and an emulated phone to run them on: two host
processes, a radio for oFono's phonesim driver, a local HTTPS emulator of
the web service, and the ringvane command line that starts the phone,
dials and shows what the phone shows.
.
Stop a running phone before removing the package (ringvane device stop,
with --root for another one): its programs run on otherwise. Removing
the package leaves each phone's device root (by default
~/.local/share/ringvane/device): its settings, with the account password
in a file only its user can read, rules, recipients, recents and logs.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every device start runs a private session bus. oFono is the phone's telephony where installed,
# but the device runs without it (ringvane-modem imitates it) and its package also brings a
# system-wide telephony service this one never uses: recommended, not required. The phone keeps
# its recents through Qt's SQLite driver, a plug-in no library link shows.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus-daemon, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ofono")

include(CPack)
