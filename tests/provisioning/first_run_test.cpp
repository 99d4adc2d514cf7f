// The first-run example as a user runs it: the built program in a folder of
// its own, inside a private network namespace (only loopback, a resolver
// that answers nobody), so that its unknown URL meets unreachable
// categorisation servers. Every decision of its table is checked, and a
// second run into the same folder is refused.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/fixtures/temp_dir.h"
#include "tests/peers/private_network.h"
#include "tests/provisioning/provisioning_world.h"

KALVEX_USE_PRIVATE_NETWORK();

namespace kalvex::test {
namespace {

struct ExampleRun {
  int status = -1;  // the exit code, -1 when it did not exit
  std::string out;
  std::string err;
};

// Runs the example with `--dir folder`, its standard output and error
// captured.
ExampleRun RunExample(const std::string& folder, const std::string& errors) {
  ExampleRun run;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    close(pipeFds[0]);
    execl(KALVEX_FIRST_RUN_PATH, KALVEX_FIRST_RUN_PATH, "--dir", folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  std::ifstream in(errors);
  std::ostringstream text;
  text << in.rdbuf();
  run.err = text.str();
  return run;
}

TEST(FirstRun, ShowsTheDecisionsOfANewInstallation) {
  if (!KALVEX_PRIVATE_NETWORK) GTEST_SKIP() << "needs a private network namespace (root)";
  TempDir dir;
  const std::string folder = dir.File("run");
  const ExampleRun run = RunExample(folder, dir.File("errors.txt"));
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ("", run.err);
  EXPECT_EQ("Kalvex first run in " + folder +
                "\n"
                "\n"
                "URL                          allowed  monitored  processed  domain type  reason\n"
                "example.org                  yes      yes        yes        0            white list\n"
                "www.example.org/news         yes      yes        yes        0            parent domain on the white "
                "list\n"
                "ads.example.net/banner.gif   no       yes        yes        -1           black list\n"
                "10.1.2.3/x                   no       yes        yes        -1           black list\n"
                "unknown.example.com          no       yes        no         5            servers unreachable: the "
                "action for unknown URLs\n",
            run.out);
  // The installation went through the module's own entries.
  const std::vector<std::string> entries = EventLogTexts(folder + "/events.log");
  EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), "Инициализация БД успешно завершена"));
  // Its unknown URL was never cached: nobody answered for it.
  EXPECT_EQ("0", QueryDirect(folder + "/kalvex.db", "SELECT COUNT(*) FROM USysTable15"));
  EXPECT_EQ("27", QueryDirect(folder + "/kalvex.db", "SELECT COUNT(*) FROM USysTable20"));

  // The same folder again: refused, nothing changed.
  const std::string dump = DumpDatabase(folder + "/kalvex.db");
  const ExampleRun again = RunExample(folder, dir.File("errors2.txt"));
  EXPECT_EQ(1, again.status);
  EXPECT_EQ("", again.out);
  EXPECT_EQ("first run: " + folder + " already holds registry.db of an earlier run\n", again.err);
  EXPECT_EQ(dump, DumpDatabase(folder + "/kalvex.db"));
}

}  // namespace
}  // namespace kalvex::test
