# The account project a copy for users is built with, the same for every script that builds one
# (scripts/windows.sh, scripts/package.sh): the environment variables TAVLO_FIREBASE_API_KEY and
# TAVLO_FIREBASE_PROJECT_ID become the CMake settings of the same names. Without them the copy is
# connected to no account service, and its panel and log say so to the user.
# Sourced; sets BUILD_SETTINGS (CMake arguments) and says which kind of copy is being built.
buildSettings() {
  local who=$1 key=${TAVLO_FIREBASE_API_KEY:-} project=${TAVLO_FIREBASE_PROJECT_ID:-}
  if [[ -n $key && -z $project || -z $key && -n $project ]]; then
    echo "$who: TAVLO_FIREBASE_API_KEY and TAVLO_FIREBASE_PROJECT_ID go together: give both or neither" >&2
    return 1
  fi
  # Given every time, so that the build is what the environment says, not what an older
  # configuration of the same folder held.
  BUILD_SETTINGS=(-DTAVLO_FIREBASE_API_KEY="$key" -DTAVLO_FIREBASE_PROJECT_ID="$project")
  if [[ -n $project ]]; then
    echo "$who: account project $project" >&2
  else
    echo "$who: no account project given (TAVLO_FIREBASE_API_KEY, TAVLO_FIREBASE_PROJECT_ID):" \
      "this copy is connected to no account service" >&2
  fi
}
