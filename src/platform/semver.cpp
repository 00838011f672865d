#include "platform/semver.h"
