#include "DialRoute.h"

const char *DialRoute::stageName(Stage stage)
{
    switch (stage) {
    case Stage::NotRoutable: return "not-routable";
    case Stage::Rule: return "rule";
    case Stage::Recipients: return "recipients";
    case Stage::Default: return "default";
    }
    return "";
}
