// The frontend's operations on the background service.
#pragma once

#include "app/dispatch.h"

namespace zelvane::app {

class App;

Answer bindGetBackgroundServiceStatus(App& app, Args& a);
Answer bindInstallBackgroundService(App& app, Args& a);
Answer bindUpdateBackgroundService(App& app, Args& a);
Answer bindSetBackgroundServiceMode(App& app, Args& a);
Answer bindRemoveBackgroundService(App& app, Args& a);

}  // namespace zelvane::app
