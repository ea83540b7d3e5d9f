// The browser-process stand-in of the host's browser tests, built into this
// program as well.
#include "host/browsers/fake_browser_fixture.cpp"
