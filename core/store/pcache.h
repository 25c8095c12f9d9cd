#pragma once
// SQLite's page cache with one cost removed. When a b-tree balance swaps two pages' numbers, SQLite parks
// one of them on the number of the never-used lock page (a gigabyte into the file); the cache then
// believes it holds a page that far out, and every later commit walks its whole hash table to drop pages
// past the end of the database. This wrapper keeps its own bound on the page numbers in the cache and
// skips that walk when nothing can be past the end. Everything else is SQLite's own cache.
namespace vorlane::store {

// Installs the wrapper; must run before SQLite is initialised (once per process, later calls do
// nothing). False when SQLite was already initialised (its own cache is used then).
bool install_page_cache();

}  // namespace vorlane::store
