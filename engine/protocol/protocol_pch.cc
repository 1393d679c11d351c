// Gives the shared precompiled control-protocol header a target to be built for; see
// CMakeLists.txt. Nothing here runs.
