// Graceful switchover: the log gap report first; no switchover while an
// archive log gap exists, nor for a configuration whose standby database
// was activated. A configuration that is obsolete only because its source
// host runs another product version may still switch over (back).
(function ($) {
  "use strict";
  var Zov = window.Zov;

  Zov.pages.switchover = function ($page) {
    var $report = $page.find("#switchover-report"), $errors = $page.find("#switchover-errors");
    var $start = $page.find("#switchover-start");
    var qcf = null;
    Zov.qcfChooser($page, function (chosen) {
      qcf = chosen;
      $start.prop("disabled", true);
      $errors.empty();
      var current = Zov.stillChosen($page);
      $.when(Zov.standbyRole(qcf), Zov.gapReport($report, qcf, current)).then(function (role, report) {
        if (!current())
          return;
        if (Zov.standbyGone(role)) {
          $report.empty().append(Zov.noStandbyNote(chosen, role));
          return;
        }
        if (!report)
          return;
        if (Zov.state.qcfState[chosen.id] === "obsolete") {
          $report.append(Zov.message("info", "The configuration " + chosen.qcf_name + " is obsolete: " +
            Zov.versionProblem(chosen) + " A switchover is still possible; the other pages offer it again " +
            "once its source host runs its version."));
        }
        if (Number(report.archive_log_gap) > 0) {
          $report.append(Zov.message("warning", "An archive log gap of " + report.archive_log_gap +
            " exists: synchronize the standby or send and apply the missing logs before a switchover."));
          return;
        }
        $report.append(Zov.message("ok", "No archive log gap: the switchover may start."));
        $start.prop("disabled", false);
      });
    }, { obsoleteToo: true });
    $page.find("#switchover-form").on("submit", function (event) {
      event.preventDefault();
      if (!qcf || $start.prop("disabled"))
        return;
      var chosen = qcf;
      Zov.confirm({ title: "Start the switchover",
                    text: "Switch the roles of the databases of " + chosen.qcf_name + ": the standby database on " +
                          Zov.hostName(chosen.agent_id_2) + " becomes the primary database, and the primary database on " +
                          Zov.hostName(chosen.agent_id_1) + " becomes its standby. Applications must then use " +
                          Zov.hostName(chosen.agent_id_2) + ".",
                    facts: Zov.qcfFacts(chosen), ok: "Start switchover" })
        .then(function (sure) {
          if (sure)
            Zov.startTask("switchover", { agentid: chosen.agent_id_1, qcf_name: chosen.qcf_name }, $start, $errors);
        });
    });
  };
})(jQuery);
