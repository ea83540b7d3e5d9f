// Gives the shared precompiled header of the test programs a file to build with.
