// libQ7Token_ZANB.so is assembled from the static subsystem libraries listed in
// token/CMakeLists.txt; this translation unit is the module's own.
