// Groups and their users through the Manager object: finding, creating,
// naming, binding to policies, enumerating and removing.
#include <gtest/gtest.h>

#include "tests/manager/entity_rows.h"

namespace {

using kalvex::test::EntityTest;

// Exercises the life of a group: found or created, named, bound to a policy, given users,
// enumerated and removed. The group interfaces act on a current group held by the Manager object,
// so pointers obtained earlier follow whatever group is current now. CreateGroup only prepares an
// empty group, and the first put_Name stores it; users and policies need a stored row. Results are
// checked against the tables through a separate connection, which sees only committed writes.
class Groups : public EntityTest {
 protected:
  void SetUp() override {
    // Must come first, because it empties the policy tables that the next lines fill.
    EntityTest::SetUp();
    m_default = AddPolicy(Guid(1));
    m_other = AddPolicy(Guid(2));
    SetDefaultPolicy(m_default);
  }

  LONG GroupId(IGroup* group) {
    LONG id = -1;
    EXPECT_EQ(S_OK, group->get_ID(&id));
    return id;
  }
  std::u16string GroupName(IGroup* group) {
    CComBSTR name;
    // A null BSTR is a valid empty string, so it is turned into an empty text before the
    // conversion.
    EXPECT_EQ(S_OK, group->get_Name(&name));
    return name.m_str == nullptr ? u"" : std::u16string(name.m_str);
  }
  HRESULT AddUserTo(IGroup* group, const char16_t* sid, LONG* id) {
    CComBSTR usid(sid);
    CComBSTR name(u"Имя");
    return group->AddUser(usid, name, id);
  }

  // Row ids, as a group stores them in Field2; SetPolicy takes the GUIDs Guid(1) and Guid(2)
  // instead.
  LONG m_default = 0;
  LONG m_other = 0;
};

TEST_F(Groups, MissingIds) {
  // Not null, so that the check below proves the call cleared the output even though it failed.
  IGroup* group = reinterpret_cast<IGroup*>(1);
  EXPECT_EQ(E_FAIL, m_manager->GetGroup(4711, &group));
  EXPECT_EQ(nullptr, group);
  EXPECT_TRUE(NewEntries().empty());

  group = reinterpret_cast<IGroup*>(1);
  // An unknown user is no error and gives no group, unlike an unknown group id above. A user whose
  // group row is missing does fail.
  EXPECT_EQ(S_OK, m_manager->GetUserGroup(4711, &group));
  EXPECT_EQ(nullptr, group);

  // A user whose group is gone.
  const LONG user = AddUser(u"S-1-5-21-9", 999);
  EXPECT_EQ(E_FAIL, m_manager->GetUserGroup(user, &group));
  EXPECT_EQ(nullptr, group);
}

TEST_F(Groups, FoundByIdAndByUser) {
  const LONG id = AddGroup(m_other, u"Дети");
  const LONG user = AddUser(u"S-1-5-21-7", id);
  CComPtr<IGroup> byId;
  ASSERT_EQ(S_OK, m_manager->GetGroup(id, &byId));
  EXPECT_EQ(id, GroupId(byId));
  EXPECT_EQ(u"Дети", GroupName(byId));
  CComPtr<IGroup> byUser;
  ASSERT_EQ(S_OK, m_manager->GetUserGroup(user, &byUser));
  EXPECT_EQ(id, GroupId(byUser));
  CComPtr<IPolicy> policy;
  ASSERT_EQ(S_OK, byUser->get_Policy(&policy));
  EXPECT_NE(nullptr, policy.p);
}

TEST_F(Groups, CreatedGroupIsStoredByPutName) {
  CComPtr<IGroup> group;
  ASSERT_EQ(S_OK, m_manager->CreateGroup(&group));
  // The id 0 marks a group that has no row yet.
  EXPECT_EQ(0, GroupId(group));
  EXPECT_EQ(0, Count("USysTable3"));

  // Until it is stored the group has no users, no policy, and refuses the
  // writes that need a stored group.
  LONG user = -1;
  EXPECT_EQ(E_FAIL, AddUserTo(group, u"S-1-5-21-1", &user));
  // A failed AddUser leaves the caller's id as it was.
  EXPECT_EQ(-1, user);
  EXPECT_EQ(E_FAIL, group->SetPolicy(Guid(2)));
  CComPtr<IPolicy> policy;
  EXPECT_EQ(S_OK, group->get_Policy(&policy));
  EXPECT_EQ(nullptr, policy.p);
  EXPECT_EQ(0, Count("USysTable10"));

  CComBSTR name(u"Гости");
  ASSERT_EQ(S_OK, group->put_Name(name));
  const LONG id = Number("SELECT MAX(Field1) FROM USysTable3");
  EXPECT_EQ(id, GroupId(group));
  // The insert binds the new group to the default policy; the SetPolicy call refused earlier left
  // no trace.
  EXPECT_EQ(m_default, Number("SELECT Field2 FROM USysTable3 WHERE Field1=" + std::to_string(id)));
  ASSERT_EQ(S_OK, group->get_Policy(&policy));
  EXPECT_NE(nullptr, policy.p);

  // A second name renames the stored group.
  CComBSTR again(u"Семья");
  ASSERT_EQ(S_OK, group->put_Name(again));
  EXPECT_EQ(1, Count("USysTable3"));
  EXPECT_EQ(u"Семья", DecText(Query("SELECT Field3 FROM USysTable3")));
}

TEST_F(Groups, NameIsCutTo1023) {
  CComPtr<IGroup> group;
  ASSERT_EQ(S_OK, m_manager->CreateGroup(&group));
  // The letter takes two bytes in UTF-8, so the limit of 1023 is shown to count characters and not
  // bytes.
  const std::u16string name(1500, u'я');
  CComBSTR text(name.c_str());
  ASSERT_EQ(S_OK, group->put_Name(text));
  EXPECT_EQ(name.substr(0, 1023), DecText(Query("SELECT Field3 FROM USysTable3")));
}

TEST_F(Groups, RemoveGroupRemovesItsOwnUsersOnly) {
  const LONG kept = AddGroup(m_default, u"a");
  const LONG removed = AddGroup(m_default, u"b");
  AddUser(u"S-1-5-21-1", kept);
  AddUser(u"S-1-5-21-2", removed);
  AddUser(u"S-1-5-21-3", removed);
  EXPECT_EQ(S_OK, m_manager->RemoveGroup(removed));
  EXPECT_EQ(1, Count("USysTable3"));
  EXPECT_EQ(1, Count("USysTable10"));
  EXPECT_EQ(kept, Number("SELECT Field3 FROM USysTable10"));
  // Removing a group that does not exist succeeds, so the result does not tell whether a row was
  // deleted.
  EXPECT_EQ(S_OK, m_manager->RemoveGroup(4711));
}

// A removed group is no group: by this object (which then has no current
// group) or by another connection (the row is looked for inside the write).
TEST_F(Groups, ARemovedCurrentGroupTakesNoUserAndNoPolicy) {
  struct Case {
    const char* name;
    bool here;
  };
  for (const Case c : {Case{"removed here", true}, Case{"removed elsewhere", false}}) {
    SCOPED_TRACE(c.name);
    const LONG id = AddGroup(m_default, u"a");
    CComPtr<IGroup> group;
    ASSERT_EQ(S_OK, m_manager->GetGroup(id, &group));
    if (c.here) {
      ASSERT_EQ(S_OK, m_manager->RemoveGroup(id));
      // Removal through the object also clears its current group, so the old pointer now reads id
      // 0.
      EXPECT_EQ(0, GroupId(group));
    } else {
      // The object is not told of this deletion and still has its current group; only a look at
      // the table during the write can refuse the user.
      Exec("DELETE FROM USysTable3 WHERE Field1=" + std::to_string(id));
    }
    LONG user = -1;
    EXPECT_EQ(E_FAIL, AddUserTo(group, u"S-1-5-21-8", &user));
    EXPECT_EQ(-1, user);
    EXPECT_EQ(E_FAIL, group->SetPolicy(Guid(2)));
    EXPECT_EQ(0, Count("USysTable10"));
    EXPECT_EQ(0, Count("USysTable3"));
    // Both refusals are silent: a missing group is reported by the result alone, not in the event
    // log.
    EXPECT_TRUE(NewEntries().empty());
  }
}

TEST_F(Groups, AddUserRefusesAStoredSidAndStaysUsable) {
  const LONG first = AddGroup(m_default, u"a");
  const LONG second = AddGroup(m_default, u"b");
  AddUser(u"S-1-5-21-5", first);
  CComPtr<IGroup> group;
  ASSERT_EQ(S_OK, m_manager->GetGroup(second, &group));
  LONG id = -1;
  // The SID is stored under the first group, so it is unique across groups and not only within
  // one.
  EXPECT_EQ(E_FAIL, AddUserTo(group, u"S-1-5-21-5", &id));
  EXPECT_EQ(-1, id);
  EXPECT_EQ(1, Count("USysTable10"));

  // The next write is committed: another connection sees it.
  ASSERT_EQ(S_OK, AddUserTo(group, u"S-1-5-21-6", &id));
  EXPECT_EQ(id, Number("SELECT Field1 FROM USysTable10 WHERE Field3=" + std::to_string(second)));
  EXPECT_EQ(u"S-1-5-21-6", DecText(Query("SELECT Field2 FROM USysTable10 WHERE Field1=" + std::to_string(id))));
  EXPECT_EQ(u"Имя", DecText(Query("SELECT Field4 FROM USysTable10 WHERE Field1=" + std::to_string(id))));

  // A SID that does not fit its column whole is refused, not cut.
  const std::u16string longSid = u"S-1-5-21-" + std::u16string(91, u'1');
  EXPECT_EQ(E_INVALIDARG, AddUserTo(group, longSid.c_str(), &id));
  EXPECT_EQ(2, Count("USysTable10"));

  EXPECT_EQ(S_OK, group->RemoveUser(id));
  EXPECT_EQ(1, Count("USysTable10"));
}

TEST_F(Groups, AddUserRefusesATextThatIsNoSid) {
  const LONG id = AddGroup(m_default, u"a");
  CComPtr<IGroup> group;
  ASSERT_EQ(S_OK, m_manager->GetGroup(id, &group));
  // Covers a plain name, an empty text, a missing and a malformed part, a wrong revision and a
  // leading space.
  for (const char16_t* text : {u"bob", u"", u"S-1-", u"S-1-5-21-x", u"S-2-5-21-1", u" S-1-5-21-1"}) {
    SCOPED_TRACE(platform::com::Utf16ToUtf8(text));
    // Moves the mark each round, so that NewEntries holds only the entry of this text.
    m_entries = m_setup.Entries().size();
    LONG user = -1;
    EXPECT_EQ(E_INVALIDARG, AddUserTo(group, text, &user));
    EXPECT_EQ(-1, user);
    EXPECT_EQ(0, Count("USysTable10"));
    const std::vector<std::string> entries = NewEntries();
    ASSERT_EQ(1u, entries.size());
    // 80070057 is E_INVALIDARG in hexadecimal. Unlike a missing group, a bad SID is logged.
    EXPECT_NE(std::string::npos, entries[0].find("Code = 80070057")) << entries[0];
  }
  // An abbreviation names a SID as well.
  LONG user = -1;
  // BA is the SDDL abbreviation of the built-in Administrators group.
  EXPECT_EQ(S_OK, AddUserTo(group, u"BA", &user));
  EXPECT_EQ(1, Count("USysTable10"));
}

TEST_F(Groups, SetPolicy) {
  const LONG id = AddGroup(m_default, u"a");
  CComPtr<IGroup> group;
  ASSERT_EQ(S_OK, m_manager->GetGroup(id, &group));
  // An unknown policy GUID still returns S_OK and leaves the binding alone, so a caller cannot
  // learn from the result whether the policy was set.
  EXPECT_EQ(S_OK, group->SetPolicy(Guid(99)));
  EXPECT_EQ(m_default, Number("SELECT Field2 FROM USysTable3"));
  EXPECT_EQ(S_OK, group->SetPolicy(Guid(2)));
  EXPECT_EQ(m_other, Number("SELECT Field2 FROM USysTable3"));
}

TEST_F(Groups, EnumerationSkipsAndSharesTheItem) {
  const LONG ids[] = {AddGroup(m_default, u"a"), AddGroup(m_default, u"b"), AddGroup(m_default, u"c"),
                      AddGroup(m_default, u"d")};
  CComPtr<IEnumGroups> groups;
  ASSERT_EQ(S_OK, m_manager->EnumerateGroups(&groups));
  EXPECT_EQ(S_OK, groups->Skip(2));
  CComPtr<IGroup> first;
  ASSERT_EQ(S_OK, groups->Next(&first));
  EXPECT_EQ(ids[2], GroupId(first));
  CComPtr<IGroup> second;
  ASSERT_EQ(S_OK, groups->Next(&second));
  // The second Next moved the shared current group from c to d, so the first pointer now reads d
  // as well. A caller must take what it needs from an item before asking for the next one.
  EXPECT_EQ(ids[3], GroupId(first));
  EXPECT_EQ(u"d", GroupName(first));

  CComPtr<IGroup> end;
  EXPECT_EQ(S_OK, groups->Next(&end));
  EXPECT_EQ(nullptr, end.p);
  EXPECT_EQ(S_OK, groups->Skip(10));
  EXPECT_EQ(S_OK, groups->Reset());
  // The pointer is still null from the end of the enumeration, so it can be filled again; Reset
  // has gone back to the first group.
  ASSERT_EQ(S_OK, groups->Next(&end));
  EXPECT_EQ(ids[0], GroupId(end));
}

TEST_F(Groups, EnumeratorWithoutCursorAndNullPointers) {
  // Taken straight from the object, so no cursor has been opened yet; Next and Skip fail instead
  // of opening one.
  CComPtr<IEnumGroups> groups = As<IEnumGroups>();
  IGroup* group = nullptr;
  EXPECT_EQ(E_FAIL, groups->Next(&group));
  EXPECT_EQ(E_FAIL, groups->Skip(1));
  EXPECT_EQ(E_POINTER, groups->Next(nullptr));
  EXPECT_EQ(E_POINTER, m_manager->GetGroup(1, nullptr));
  EXPECT_EQ(E_POINTER, m_manager->CreateGroup(nullptr));
  EXPECT_EQ(E_POINTER, m_manager->EnumerateGroups(nullptr));
  const LONG id = AddGroup(m_default, u"a");
  CComPtr<IGroup> found;
  ASSERT_EQ(S_OK, m_manager->GetGroup(id, &found));
  CComBSTR sid(u"S-1-5-21-8");
  // The missing output is refused before anything is written, as the empty user table below
  // confirms.
  EXPECT_EQ(E_POINTER, found->AddUser(sid, nullptr, nullptr));
  EXPECT_EQ(E_POINTER, found->EnumerateUsers(nullptr));
  EXPECT_EQ(E_POINTER, found->get_Policy(nullptr));
  EXPECT_EQ(0, Count("USysTable10"));
}

TEST_F(Groups, EnumerateUsersOpensTheGroupsUsers) {
  const LONG id = AddGroup(m_default, u"a");
  AddUser(u"S-1-5-21-1", id);
  CComPtr<IGroup> group;
  ASSERT_EQ(S_OK, m_manager->GetGroup(id, &group));
  CComPtr<IEnumUsers> users;
  ASSERT_EQ(S_OK, group->EnumerateUsers(&users));
  // The enumerator is the Manager object itself and not a new one, so its cursor is shared with
  // other holders of the interface.
  EXPECT_EQ(static_cast<IUnknown*>(As<IEnumUsers>().p), static_cast<IUnknown*>(users.p));
}

}  // namespace
