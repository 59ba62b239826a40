#include "core/foundation/DeleteInBackground.h"

#include <malloc.h>

#include <QThreadPool>

namespace kiv {

void destroyInBackground(std::function<void()> destroy)
{
    QThreadPool *pool = QThreadPool::globalInstance();
    if (pool == nullptr) {
        destroy(); // the program's statics are being taken down: no pool is left to hand it to
        return;
    }
    pool->start([destroy = std::move(destroy)] {
        destroy();
        malloc_trim(0);
    });
}

} // namespace kiv
