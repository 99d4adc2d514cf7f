// The policy block of a Filter object: the policy of one user as
// get_PolicyInfo loads it, which the IPolicyInfo getters answer from.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/com/guid.h"

struct FilterPolicyInfo {
  LONG m_policyId = 0;
  GUID m_guid = GUID_NULL;
  GUID m_guidBase = GUID_NULL;
  bool m_denyBanner = false;
  bool m_allowCookies = false;
  bool m_postQuery = false;
  bool m_viewHtmlInfo = false;
  bool m_processingUrl = false;
  bool m_contentFiltering = false;
  bool m_stealthMode = false;
  LONG m_dynamicFiltration = 0;
  CStringW m_textOnBlockPage;
  CStringW m_urlRedirect;
};
