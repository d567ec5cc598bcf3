# Values fixed when the program is built. Defaults are the public services' base addresses; a
# project's own identifiers are given at build time (or by environment variables for emulators).
set(TAVLO_VERSION "0.9.7" CACHE STRING "Hub version")

# The account. No project's key or id is built in: give them here for a release build, or at run
# time through TAVLO_FIREBASE_API_KEY / TAVLO_FIREBASE_PROJECT_ID. The emulator variables
# FIREBASE_AUTH_EMULATOR_HOST and FIRESTORE_EMULATOR_HOST redirect the calls at run time.
set(TAVLO_IDENTITY_URL "https://identitytoolkit.googleapis.com/v1" CACHE STRING
    "Identity service base URL (path ends in /v1)")
set(TAVLO_TOKEN_URL "https://securetoken.googleapis.com/v1/token" CACHE STRING "Token service URL")
set(TAVLO_FIREBASE_API_KEY "" CACHE STRING "The project's web API key")
set(TAVLO_FIRESTORE_ROOT "https://firestore.googleapis.com" CACHE STRING
    "Document database service root (scheme and host)")
set(TAVLO_FIREBASE_PROJECT_ID "" CACHE STRING "The project's identifier")

# The relay service (a secure WebSocket). VARNITEL_RELAY_URL replaces it at run time; only that
# variable may name a plain ws:// address.
set(TAVLO_RELAY_URL "wss://api.varnitel.com/v1/relay" CACHE STRING "Relay service URL (wss://)")
