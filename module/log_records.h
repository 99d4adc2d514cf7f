// Records of the type library that the Logs class exchanges with its
// clients: URL-log, short URL-log, term-log and traffic records, and the
// category entries of IFilter::GetAllCategories. Layouts are those of the
// type library (64-bit, natural alignment); the caller owns every BSTR of
// a record it receives.
#pragma once

#include <cstddef>

#include "platform/com/bstr.h"
#include "platform/com/types.h"

// Scheme of a logged request.
enum SchemeUrl : LONG {
  Other = 0,
  HTTP = 1,
  HTTPS = 2,
  FTP = 3,
};

// One logged request with its categories.
struct LOG_URL {
  BSTR m_username;
  BSTR m_domain;
  BSTR m_page;
  BSTR m_params;
  BSTR m_process;
  char m_allowAct;  // the filter allowed the request (stored as an unsigned byte)
  int m_traffic;
  DATE m_datetime;  // local time
  char m_search;    // nonzero: a search request
  int m_nCategories;
  SchemeUrl m_scheme;
  int m_categories[10];
};

// A logged request without user, process, traffic or scheme.
struct _LOG_URL_SHORT {
  BSTR m_domain;
  BSTR m_page;
  BSTR m_params;
  char m_allowAct;
  DATE m_datetime;
  int m_nCategories;
  char m_search;
};

// One logged search term.
struct _LOG_TERM {
  BSTR m_username;
  BSTR m_term;
  BSTR m_page;
  int m_nHitUrl;
  int m_nHitParams;
  int m_nHitBody;
  DATE m_datetime;
};

// Traffic of one user at one moment (writers) or of one day (readers).
struct LOG_TRAFFIC {
  BSTR m_username;
  DATE m_datetime;
  ULONG m_volumeIN;
  ULONG m_volumeOUT;
};

// A category: its number (not its row id) and its name in the current
// locality.
struct _CATEGORY_INFO2 {
  LONG m_guid;
  BSTR m_name;
};

static_assert(sizeof(LOG_URL) == 112);
static_assert(offsetof(LOG_URL, m_process) == 32 && offsetof(LOG_URL, m_allowAct) == 40 &&
              offsetof(LOG_URL, m_traffic) == 44 && offsetof(LOG_URL, m_datetime) == 48 &&
              offsetof(LOG_URL, m_search) == 56 && offsetof(LOG_URL, m_nCategories) == 60 &&
              offsetof(LOG_URL, m_scheme) == 64 && offsetof(LOG_URL, m_categories) == 68);
static_assert(sizeof(_LOG_URL_SHORT) == 48);
static_assert(offsetof(_LOG_URL_SHORT, m_params) == 16 && offsetof(_LOG_URL_SHORT, m_allowAct) == 24 &&
              offsetof(_LOG_URL_SHORT, m_datetime) == 32 && offsetof(_LOG_URL_SHORT, m_nCategories) == 40 &&
              offsetof(_LOG_URL_SHORT, m_search) == 44);
static_assert(sizeof(_LOG_TERM) == 48);
static_assert(offsetof(_LOG_TERM, m_nHitUrl) == 24 && offsetof(_LOG_TERM, m_nHitParams) == 28 &&
              offsetof(_LOG_TERM, m_nHitBody) == 32 && offsetof(_LOG_TERM, m_datetime) == 40);
static_assert(sizeof(LOG_TRAFFIC) == 24 && offsetof(LOG_TRAFFIC, m_volumeIN) == 16);
static_assert(sizeof(_CATEGORY_INFO2) == 16 && offsetof(_CATEGORY_INFO2, m_name) == 8);
