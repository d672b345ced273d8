// The cohort workflow under workflow/: its summary script on hand-made logs,
// a whole Snakemake run with stand-in programs (checks the rules, logs and
// the table), and a run of the real programs on two synthetic cases. The
// Snakemake runs skip when snakemake is not on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "testutil.h"

namespace {

const std::string workflowDir = std::string(VORLITH_SOURCE_DIR) + "/workflow";

bool onPath(const std::string& program) { return runCommand("command -v " + program).status == 0; }

std::string python()
{
    return onPath("python3") ? "python3" : "";
}

void writeText(const std::string& path, const std::string& text, bool executable = false)
{
    std::ofstream(path) << text;
    if (executable)
        chmod(path.c_str(), 0755);
}

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        result.push_back(line);
    return result;
}

const std::string header =
    "case,status,failure,initial_mean_mm,initial_median_mm,initial_max_mm,mean_mm,median_mm,max_mm,jacobian_min,"
    "jacobian_max,jacobian_std_log,jacobian_folding_percent,prep_s,prep_threads,prep_max_rss_mb,mask_s,mask_threads,"
    "mask_max_rss_mb,register_s,register_threads,register_max_rss_mb,warp_s,warp_threads,warp_max_rss_mb,"
    "score_initial_s,score_initial_threads,score_initial_max_rss_mb,score_s,score_threads,score_max_rss_mb,view_s,"
    "view_threads,view_max_rss_mb,total_s,peak_rss_mb";

// The cells of a summary row (no quoted commas in the rows checked) by column name.
std::map<std::string, std::string> cells(const std::string& row)
{
    std::map<std::string, std::string> result;
    std::stringstream names(header), values(row);
    std::string name, value;
    while (std::getline(names, name, ',')) {
        if (!std::getline(values, value, ','))
            value.clear();
        result[name] = value;
    }
    return result;
}

// A step's status file as run_step.py writes it.
void writeStatus(const std::string& logs, const std::string& step, const std::string& exit, int threads,
                 const std::string& peakKb = "")
{
    std::string peak = peakKb.empty() ? "" : "peak_rss_kb " + peakKb + "\n";
    writeText(logs + "/" + step + ".status",
              "threads " + std::to_string(threads) + "\nexit " + exit + "\nhost test\n" + peak);
}

// A shell stand-in: value of option $1 among the remaining words.
const std::string optionFunction = "#!/bin/sh\nopt() { f=$1; shift; while [ $# -gt 0 ]; do [ \"$1\" = \"$f\" ] && "
                                   "{ echo \"$2\"; return; }; shift; done; }\n";

// Stand-ins for the programs under DIR/bin (the real vorlithview among
// them), which record their options in their logs; returns that folder.
std::string writeStandIns(const std::string& dir)
{
    std::string stubs = dir + "/bin";
    runCommand("mkdir -p " + stubs);
    // Small real volumes for the stand-in preparation, so vorlithview (the
    // real program) and the identity helper read genuine NIfTI files.
    std::vector<float> volume(12 * 10 * 8, -1000.0f);
    writeFloatVolume(dir + "/small.nii.gz", volume, 12, 10, 8);
    const std::string small = dir + "/small.nii.gz";
    writeText(stubs + "/vorlithsynth",
              optionFunction + "f=$(opt -f \"$@\"); c=$(opt -C \"$@\"); mkdir -p $f\n"
                               "for l in i e; do echo raw > $f/copd${c}_${l}BHCT.img; echo 1 2 3 > "
                               "$f/copd${c}_300_${l}BH_xyz_r1.txt; done\necho synthesised case $c seed $(opt -s \"$@\")\n",
              true);
    writeText(stubs + "/vorlithprep",
              optionFunction + "cp " + small + " $(opt -F \"$@\"); cp " + small + " $(opt -M \"$@\"); echo prepared\n",
              true);
    writeText(stubs + "/vorlithmask", optionFunction + "cp $(opt -F \"$@\") $(opt -O \"$@\"); echo masked\n", true);
    // Zero displacements as the registration, so that the real vorlithview
    // can draw the landmarks through them.
    writeText(stubs + "/vorlith",
              optionFunction + "python3 " + workflowDir +
                  "/scripts/identity_corr.py $(opt -F \"$@\") $(opt -O \"$@\") > /dev/null; echo \"registered with: "
                  "$*\"; echo progress >&2\n",
              true);
    writeText(stubs + "/vorlithwarp",
              optionFunction + "cp $(opt -M \"$@\") $(opt -W \"$@\"); d=$(opt -D \"$@\"); [ -z \"$d\" ] || "
                               "cp $(opt -M \"$@\") $d; echo \"warp options: $*\"\n"
                               "echo 'Jacobian determinant: min 0.5000, max 2.0000, std of log 0.2500, folding 0.000% "
                               "of voxels'\n",
              true);
    writeText(stubs + "/vorlithscore",
              optionFunction + "c=$(opt -C \"$@\"); case $(opt -O \"$@\") in *identity.dat) m=1$c.000;; *) m=$c.500;; "
                               "esac\necho \"score options: $*\"\n"
                               "echo \"Average TRE for case#$c: $m mm, median: 1.000 mm, maximum: 3.000 mm\"\n",
              true);
    symlink(VORLITHVIEW_EXE, (stubs + "/vorlithview").c_str());
    return stubs;
}

}  // namespace

TEST(Workflow, SummaryTableFromLogs)
{
    if (python().empty())
        GTEST_SKIP() << "python3 is not on PATH";
    std::string dir = makeTempDir();
    std::string logs = dir + "/logs", bench = dir + "/benchmarks";
    for (int c : {3, 7}) {
        runCommand("mkdir -p " + logs + "/case" + std::to_string(c) + " " + bench + "/case" + std::to_string(c));
    }
    writeText(logs + "/case3/score_initial.log",
              "Time for dense TPS interpolation 0.01 secs.\nAverage TRE for case#3: 22.500 mm, median: 20.000 mm, "
              "maximum: 40.125 mm\n");
    writeText(logs + "/case3/score.log", "Average TRE for case#3: 2.000 mm, median: 1.500 mm, maximum: 9.000 mm\n");
    writeText(logs + "/case3/warp.log",
              "Jacobian determinant: min -0.2500, max 3.0000, std of log 0.1250, folding 0.500% of voxels\n");
    writeText(bench + "/case3/register.tsv", "s\th:m:s\tmax_rss\n61.5\t0:01:01\t100\n");
    writeText(bench + "/case3/prep.tsv", "s\th:m:s\tmax_rss\n2.5\t0:00:02\t100\n");
    // Case 3 ran every step; case 7 has no Jacobian line and its final score
    // failed: empty cells, and the failure with the log's last line.
    for (const char* step : {"prep", "mask", "identity", "score_initial", "register", "warp", "score", "view"}) {
        std::string name = step;
        writeStatus(logs + "/case3", name, "0", name == "prep" ? 2 : name == "register" ? 4 : 1,
                    name == "register" ? "307200" : "");
        if (name != "view" && name != "score")
            writeStatus(logs + "/case7", name, "0", 1);
    }
    writeStatus(logs + "/case7", "score", "1", 2);
    runCommand("mkdir -p " + dir + "/case3 && touch " + dir + "/case3/view.png " + dir + "/case3/score.done " + dir +
               "/case3/score_initial.done");
    writeText(logs + "/case7/score_initial.log",
              "Average TRE for case#7: 12.500 mm, median: 10.000 mm, maximum: 20.875 mm\n");
    writeText(logs + "/case7/score.log", "Time for dense TPS interpolation 0.01 secs.\nFile error. Did not find file. "
                                         "Exiting.\n\n");
    writeText(bench + "/case7/register.tsv", "s\th:m:s\tmax_rss\n38.5\t0:00:38\t100\n");

    RunResult r = runCommand(python() + " " + workflowDir + "/scripts/summarise.py " + dir + " " + dir +
                             "/table.csv 3 7");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rows = lines(readText(dir + "/table.csv"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], header);
    EXPECT_EQ(rows[1], "3,ok,,22.500,20.000,40.125,2.000,1.500,9.000,-0.2500,3.0000,0.1250,0.500,2.50,2,100,,1,,"
                       "61.50,4,100,,1,,,1,,,1,,,1,,64.00,300");
    EXPECT_EQ(rows[2], "7,failed,score exited with status 1: File error. Did not find file. Exiting.,12.500,10.000,"
                       "20.875,,,,,,,,,1,,,1,,38.50,1,100,,1,,,1,,,2,,,,,38.50,100");
    EXPECT_EQ(rows[3], "mean,1 of 2 ok,,17.500,15.000,30.500,2.000,1.500,9.000,-0.2500,3.0000,0.1250,0.500,2.50,1.5,"
                       "100,,1,,50.00,2.5,100,,1,,,1,,,1.5,,,1,,51.25,200");
    // vorlithwarp's line as it reads with -m (lobes or a lung mask) and with -F:
    // the same four figures.
    for (const char* line :
         {"Jacobian determinant inside the mask (4786464 voxels): min -0.2500, max 3.0000, mean 1.1970, std of log "
          "0.1250, folding 0.500% of voxels\n",
          "Jacobian determinant: min -0.2500, max 3.0000, mean 1.1970, std of log 0.1250, folding 0.500% of voxels\n"}) {
        writeText(logs + "/case3/warp.log", line);
        ASSERT_EQ(runCommand(python() + " " + workflowDir + "/scripts/summarise.py " + dir + " " + dir +
                             "/variant.csv 3").status,
                  0);
        const std::string row = lines(readText(dir + "/variant.csv"))[1];
        EXPECT_EQ(cells(row)["jacobian_folding_percent"], "0.500") << line;
        EXPECT_EQ(row.rfind("3,ok,,22.500,20.000,40.125,2.000,1.500,9.000,-0.2500,3.0000,0.1250,0.500,", 0), 0u)
            << line;
    }
    // The page shows the same, self-contained.
    std::string page = readText(dir + "/table.html");
    EXPECT_NE(page.find("score exited with status 1: File error. Did not find file. Exiting."), std::string::npos);
    EXPECT_EQ(page.find("src=\"http"), std::string::npos);

    // The identity helper: 64 records with equal halves spanning the grid.
    writeFloatVolume(dir + "/fixed.nii.gz", std::vector<float>(11 * 6 * 7, 0.0f), 11, 6, 7);
    r = runCommand(python() + " " + workflowDir + "/scripts/identity_corr.py " + dir + "/fixed.nii.gz " + dir +
                   "/identity.dat");
    ASSERT_EQ(r.status, 0) << r.err;
    auto bytes = readAllBytes(dir + "/identity.dat");
    ASSERT_EQ(bytes.size(), 64u * 24u);
    const float* f = reinterpret_cast<const float*>(bytes.data());
    EXPECT_EQ(f[0], 2.0f);  // round(1 * 10 / 5)
    EXPECT_EQ(f[1], 1.0f);  // round(1 * 5 / 5)
    EXPECT_EQ(f[2], 1.0f);  // round(1 * 6 / 5)
    for (int p = 0; p < 64; p++)
        for (int c = 0; c < 3; c++)
            ASSERT_EQ(f[6 * p + c], f[6 * p + 3 + c]);
    EXPECT_EQ(f[6 * 63], 8.0f);  // round(4 * 10 / 5)
    r = runCommand(python() + " " + workflowDir + "/scripts/identity_corr.py " + dir + "/missing.nii.gz " + dir +
                   "/x.dat");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.nii.gz"), std::string::npos) << r.err;
    removeTree(dir);
}

TEST(Workflow, RunsEveryRuleWithStandInPrograms)
{
    if (!onPath("snakemake"))
        GTEST_SKIP() << "snakemake is not on PATH; the workflow runs are skipped";
    std::string dir = makeTempDir();
    std::string stubs = writeStandIns(dir);
    writeText(dir + "/config.yaml", "dataset: " + dir + "/data\ncases: [2, 4]\noutput: " + dir +
                                        "/results\nbin: " + stubs +
                                        "\nvorlith_options: \"-L 6x0 -N 10x6\"\nwarp_options: \"-J {dir}/j.nii.gz\"\n"
                                        "synthesise: true\nseed: 5\n");
    RunResult r = runCommand("cd " + dir + " && snakemake -s " + workflowDir + "/Snakefile --configfile " + dir +
                             "/config.yaml -j 2 --cores 2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string results = dir + "/results";
    EXPECT_NE(readText(results + "/logs/case4/synthesise.log").find("synthesised case 4 seed 9"), std::string::npos);
    // Every program gets its rule's threads: register asks for 4, and --cores 2 scales it down.
    const std::string registered = "-O " + results + "/case2/corr.dat -T 2 -L 6x0 -N 10x6";
    EXPECT_NE(readText(results + "/logs/case2/register.log").find(registered), std::string::npos)
        << readText(results + "/logs/case2/register.log");
    EXPECT_NE(readText(results + "/logs/case2/register.log").find("progress"), std::string::npos);  // stderr kept
    EXPECT_NE(readText(results + "/logs/case4/warp.log").find("-T 2 -J " + results + "/case4/j.nii.gz"),
              std::string::npos);
    EXPECT_NE(readText(results + "/logs/case2/view.log").find("Landmarks of case#2"), std::string::npos)
        << readText(results + "/logs/case2/view.log");
    EXPECT_NE(readText(results + "/logs/case2/view.log").find("File " + results + "/case2/view.png written"),
              std::string::npos);
    EXPECT_EQ(readAllBytes(results + "/case2/identity.dat").size(), 64u * 24u);

    auto rows = lines(readText(results + "/summary.csv"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], header);
    const std::string jacobian = "0.5000,2.0000,0.2500,0.000,";
    EXPECT_EQ(rows[1].rfind("2,ok,,12.000,1.000,3.000,2.500,1.000,3.000," + jacobian, 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("4,ok,,14.000,1.000,3.000,4.500,1.000,3.000," + jacobian, 0), 0u) << rows[2];
    EXPECT_EQ(rows[3].rfind("mean,2 of 2 ok,,13.000,1.000,3.000,3.500,1.000,3.000,", 0), 0u) << rows[3];
    // Every timed rule has its seconds and threads.
    for (size_t k = 1; k < 3; k++) {
        auto row = cells(rows[k]);
        for (const char* rule : {"prep", "mask", "register", "warp", "score_initial", "score", "view"}) {
            EXPECT_NE(row[std::string(rule) + "_s"], "") << rule << ": " << rows[k];
            EXPECT_NE(row[std::string(rule) + "_threads"], "") << rule << ": " << rows[k];
        }
        EXPECT_EQ(row["register_threads"], "2") << rows[k];
    }
    // The page embeds each case's picture.
    std::string page = readText(results + "/summary.html");
    EXPECT_NE(page.find("<img alt=\"case 4\" src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    removeTree(dir);
}

// With accurate: true the registration and the warp run the accurate path,
// with each case's lobes as their mask when lobes are given, and the scores
// and the picture read the field the warp writes, not the correspondences.
// A configuration that cannot mean what it says stops before any job.
TEST(Workflow, AccurateRunScoresTheFieldTheWarpWrites)
{
    if (!onPath("snakemake"))
        GTEST_SKIP() << "snakemake is not on PATH; the workflow runs are skipped";
    std::string dir = makeTempDir();
    std::string stubs = writeStandIns(dir);
    unlink((stubs + "/vorlithview").c_str());
    writeText(stubs + "/vorlithview", optionFunction + "echo \"view options: $*\"; echo png > $(opt -P \"$@\")\n",
              true);
    for (int c : {2, 4})
        writeText(dir + "/lobes" + std::to_string(c) + ".nii.gz", "labels");
    const std::string base = "dataset: " + dir + "/data\ncases: [2, 4]\noutput: " + dir + "/results\nbin: " + stubs +
                             "\nsynthesise: true\n";
    auto snakemake = [&](const std::string& settings, const std::string& flags) {
        writeText(dir + "/config.yaml", base + settings);
        return runCommand("cd " + dir + " && snakemake -s " + workflowDir + "/Snakefile --configfile " + dir +
                          "/config.yaml -j 2 --cores 2 " + flags);
    };

    const struct {
        const char* settings;
        const char* message;
    } wrong[] = {
        {"accurate: yes please\n", "accurate: yes please is neither true nor false"},
        {"slurm_memory: maybe\n", "slurm_memory: maybe is neither true nor false"},
        {"lobes: LOBES\n", "lobes: the lobe labels are for the accurate path only (accurate: true)"},
        {"accurate: true\nlobes: DIR/lobes.nii.gz\n", "has no {case} in it"},
        {"accurate: true\nlobes: DIR/lobe{case}.nii.gz\n", "case 2: DIR/lobe2.nii.gz is not there"},
        {"accurate: true\nwarp_options: \"-D {dir}/f.nii.gz\"\n", "leave -D out"},
    };
    auto withDir = [&](std::string text) {
        for (size_t at; (at = text.find("DIR")) != std::string::npos;)
            text.replace(at, 3, dir);
        for (size_t at; (at = text.find("LOBES")) != std::string::npos;)
            text.replace(at, 5, dir + "/lobes{case}.nii.gz");
        return text;
    };
    for (const auto& w : wrong) {
        RunResult r = snakemake(withDir(w.settings), "-n");
        EXPECT_NE(r.status, 0) << w.settings;
        EXPECT_NE((r.out + r.err).find(withDir(w.message)), std::string::npos) << w.settings << r.out << r.err;
    }

    RunResult r = snakemake("accurate: true\nlobes: " + dir + "/lobes{case}.nii.gz\nvorlith_options: \"-L 6x0\"\n", "");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string results = dir + "/results";
    for (const char* c : {"2", "4"}) {
        const std::string logs = results + "/logs/case" + c, lobes = dir + "/lobes" + c + ".nii.gz",
                          field = results + "/case" + c + "/field.nii.gz";
        EXPECT_NE(readText(logs + "/register.log").find("-m " + lobes + " -O "), std::string::npos);
        EXPECT_NE(readText(logs + "/register.log").find("-T 2 --accurate -L 6x0"), std::string::npos);
        EXPECT_NE(readText(logs + "/warp.log").find("-T 2 --accurate -m " + lobes + " -D " + field), std::string::npos)
            << readText(logs + "/warp.log");
        EXPECT_NE(readText(logs + "/score.log").find("-D " + field + " -T"), std::string::npos);
        EXPECT_NE(readText(logs + "/score_initial.log").find("identity.dat"), std::string::npos);
        EXPECT_NE(readText(logs + "/view.log").find("-D " + field + " -P"), std::string::npos);
    }
    auto rows = lines(readText(results + "/summary.csv"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].rfind("2,ok,,12.000,1.000,3.000,2.500,", 0), 0u) << rows[1];

    // Without lobes the accurate path keeps vorlithmask's mask and no -m for the
    // warp; on the command line the switch is a word.
    r = snakemake("", "--forceall --config accurate=true");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(readText(results + "/logs/case2/register.log").find("-m " + results + "/case2/mask.nii.gz"),
              std::string::npos);
    EXPECT_NE(readText(results + "/logs/case2/warp.log").find("-T 2 --accurate -D " + results + "/case2/field.nii.gz"),
              std::string::npos);
    removeTree(dir);
}

// The real programs on two synthetic cases with quick registration options,
// and a third case whose raw scans are cut short: it fails, the others still
// finish (--keep-going), and the summary marks it failed with prep's message.
// A case's prepared grid is about 256 x 180 x 270 voxels, so this takes a
// few minutes; it needs every program, vorlithsynth and vorlithmask included.
TEST(Workflow, RegistersTwoSyntheticCasesAndMarksAFailedOne)
{
    if (!onPath("snakemake"))
        GTEST_SKIP() << "snakemake is not on PATH; the workflow runs are skipped";
#if !defined(VORLITHSYNTH_EXE) || !defined(VORLITHMASK_EXE)
    GTEST_SKIP() << "vorlithsynth or vorlithmask is not part of this build";
#else
    std::string dir = makeTempDir();
    std::string exe = VORLITH_EXE;
    // Case 7's files are there already, so it is not synthesised.
    runCommand("mkdir -p " + dir + "/data");
    for (const char* scan : {"i", "e"}) {
        writeText(dir + "/data/copd7_" + scan + "BHCT.img", std::string(1000, '\0'));
        writeText(dir + "/data/copd7_300_" + scan + "BH_xyz_r1.txt", "100 100 50\n");
    }
    writeText(dir + "/config.yaml", "dataset: " + dir + "/data\ncases: [6, 7, 8]\noutput: " + dir +
                                        "/results\nbin: " + exe.substr(0, exe.rfind('/')) +
                                        "\nvorlith_options: \"-L 5x0 -N 10x6 -R 2x1 -S 2x1\"\nsynthesise: true\n"
                                        "seed: 1\n");
    RunResult r = runCommand("cd " + dir + " && snakemake -s " + workflowDir + "/Snakefile --configfile " + dir +
                             "/config.yaml -j 2 --cores 2 --keep-going");
    EXPECT_NE(r.status, 0) << r.out << r.err;  // case 7 failed
    auto rows = lines(readText(dir + "/results/summary.csv"));
    ASSERT_EQ(rows.size(), 5u) << r.err;
    for (size_t k : {1u, 3u}) {
        auto row = cells(rows[k]);
        EXPECT_EQ(row["status"], "ok") << rows[k];
        double before = std::stod(row["initial_mean_mm"]), after = std::stod(row["mean_mm"]);
        EXPECT_GT(before, 0.0) << rows[k];
        EXPECT_GE(after, 0.0) << rows[k];
        EXPECT_LT(after, before) << rows[k];  // registration reduces the error
    }
    EXPECT_EQ(rows[2].rfind("7,failed,prep exited with status 1: Raw scan " + dir + "/data/copd7_iBHCT.img", 0), 0u)
        << rows[2];
    EXPECT_TRUE(readAllBytes(dir + "/results/case6/view.png").size() > 100);
    removeTree(dir);
#endif
}
