# Values fixed when the program is built. Defaults are the public services' base addresses; a
# project's own identifiers are given at build time (or by environment variables for emulators).
set(TAVLO_VERSION "0.9.7" CACHE STRING "Hub version")
