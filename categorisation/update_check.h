// The update check: which version of the product's client is offered,
// whether it is critical and its download link, asked of the web service
// (GetUpdates) and, when that fails, of the DNS category server. The link
// is only reported: nothing here downloads or runs it.
#pragma once

#include "platform/com/atlstr.h"
#include "platform/net/winsock.h"

struct UpdateInfo {
  LONG Type = 0;
  DWORD Version = 0;
  bool Critical = false;
  CStringW FileLink;
};

// Fills `info` from the web service or, failing that, the DNS server of the
// category-server state; when neither way is open, requests a server
// selection and returns false. A false result may leave fields written by a
// partly read answer. Never throws.
bool QueryUpdateInfo(UpdateInfo& info, int clientVersion);

bool QueryUpdateSoap(int clientVersion, UpdateInfo& info, const CStringW& proxyHost, int proxyPort);
bool ParseGetUpdatesResponse(const CStringW& answer, UpdateInfo& info);
bool QueryUpdateDns(UpdateInfo& info, const SOCKADDR_IN& server, USHORT port, const CStringW& name);
bool QueryUpdateDnsZone(UpdateInfo& info, const SOCKADDR_IN& server, USHORT port);

// "http://<update host>/download/NorvaneHomeSetup_<version in lower-case
// hexadecimal>.msi".
CStringW BuildUpdateLink(DWORD version);
