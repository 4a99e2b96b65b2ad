// Everything a plug-in compiles against.
#pragma once

#include "host/base.h"
#include "host/host_settings.h"
#include "host/log.h"
#include "host/plugin.h"
#include "host/random.h"
#include "host/shader.h"
#include "host/shading.h"
