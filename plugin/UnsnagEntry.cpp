#include "Unsnag.h"

// Runs when the hooking platform loads the plug-in into the home-screen host.
__attribute__((constructor)) static void UnsnagLoad()
{
    Unsnag::load(*LAActivator::sharedInstance());
}
