/*
 * Wraps SQLite's existing page cache so that a truncate that would drop no page returns without
 * reaching it. install_page_cache saves the existing methods in g_inner and registers the
 * wrappers, which pass their work on to the inner cache. x_fetch and x_rekey maintain the bound on
 * page numbers that x_truncate tests.
 */
#include "store/pcache.h"

#include <algorithm>
#include <new>

#include "sqlite3.h"

namespace vorlane::store {
namespace {

sqlite3_pcache_methods2 g_inner;

struct Cache {
  sqlite3_pcache* inner;
  unsigned parking;       // the lock page's number, where a balance parks a page while swapping
  // An upper bound, not the exact maximum: a discarding unpin leaves it as it was, which costs at
  // most a needless truncate.
  unsigned max_key = 0;   // no page in the cache has a larger number (parked pages aside)
  int parked = 0;         // pages on the parking number now
};

Cache* of(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

int x_init(void* arg) { return g_inner.xInit ? g_inner.xInit(arg) : SQLITE_OK; }
void x_shutdown(void* arg) {
  if (g_inner.xShutdown) g_inner.xShutdown(arg);
}

sqlite3_pcache* x_create(int page_size, int extra, int purgeable) {
  auto* c = new (std::nothrow) Cache;
  if (!c) return nullptr;
  c->inner = g_inner.xCreate(page_size, extra, purgeable);
  if (!c->inner) {
    delete c;
    return nullptr;
  }
  // SQLite's PENDING_BYTE (1 GiB) divided by the page size, plus one.
  c->parking = page_size > 0 ? 0x40000000u / static_cast<unsigned>(page_size) + 1 : 0;
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void x_cachesize(sqlite3_pcache* p, int n) { g_inner.xCachesize(of(p)->inner, n); }
int x_pagecount(sqlite3_pcache* p) { return g_inner.xPagecount(of(p)->inner); }

sqlite3_pcache_page* x_fetch(sqlite3_pcache* p, unsigned key, int create) {
  Cache* c = of(p);
  sqlite3_pcache_page* page = g_inner.xFetch(c->inner, key, create);
  if (page && create) c->max_key = std::max(c->max_key, key);
  return page;
}

void x_unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) { g_inner.xUnpin(of(p)->inner, page, discard); }

void x_rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned from, unsigned to) {
  Cache* c = of(p);
  g_inner.xRekey(c->inner, page, from, to);
  if (from == c->parking) --c->parked;
  // A parked page stays out of max_key: with 4096-byte pages it would lift the bound to 262145 and
  // keep later truncates from being skipped.
  if (to == c->parking) {
    ++c->parked;
  } else {
    c->max_key = std::max(c->max_key, to);
  }
}

void x_truncate(sqlite3_pcache* p, unsigned limit) {
  Cache* c = of(p);
  // With nothing parked and max_key 50, limit 51 returns here; limit 50 must drop page 50 and
  // leaves max_key 49.
  if (c->parked <= 0 && c->max_key < limit) return;  // nothing at or past `limit`
  g_inner.xTruncate(c->inner, limit);
  if (limit > 0 && c->parked <= 0) c->max_key = std::min(c->max_key, limit - 1);
}

void x_destroy(sqlite3_pcache* p) {
  Cache* c = of(p);
  g_inner.xDestroy(c->inner);
  delete c;
}

void x_shrink(sqlite3_pcache* p) { g_inner.xShrink(of(p)->inner); }

}  // namespace

bool install_page_cache() {
  // Runs once and keeps the result, failure included: a second pass would read these wrappers into
  // g_inner and make them call themselves. SQLite accepts this configuration only before it is
  // initialized.
  static const bool installed = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &g_inner) != SQLITE_OK || g_inner.iVersion < 1) return false;
    sqlite3_pcache_methods2 m = g_inner;
    m.iVersion = 1;
    m.pArg = g_inner.pArg;
    m.xInit = x_init;
    m.xShutdown = x_shutdown;
    m.xCreate = x_create;
    m.xCachesize = x_cachesize;
    m.xPagecount = x_pagecount;
    m.xFetch = x_fetch;
    m.xUnpin = x_unpin;
    m.xRekey = x_rekey;
    m.xTruncate = x_truncate;
    m.xDestroy = x_destroy;
    m.xShrink = x_shrink;
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &m) == SQLITE_OK;
  }();
  return installed;
}

}  // namespace vorlane::store
