/*
 * Runs Qt's registration of the kestrova resources once, through a function-local static.
 */
#include "res/resources.h"

#include <QtCore/qglobal.h>

static void registerKestrovaResources()
{
    Q_INIT_RESOURCE(kestrova);
}

void initResources()
{
    static const bool done = (registerKestrovaResources(), true);
    (void)done;
}
