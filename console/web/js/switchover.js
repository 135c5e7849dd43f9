// Graceful switchover: the log gap report first; no switchover while an
// archive log gap exists.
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
      Zov.gapReport($report, qcf).then(function (report) {
        if (qcf !== chosen || !report)
          return;
        if (Number(report.archive_log_gap) > 0) {
          $report.append(Zov.message("warning", "An archive log gap of " + report.archive_log_gap +
            " exists: synchronize the standby or send and apply the missing logs before a switchover."));
          return;
        }
        $report.append(Zov.message("ok", "No archive log gap: the switchover may start."));
        $start.prop("disabled", false);
      });
    });
    $page.find("#switchover-form").on("submit", function (event) {
      event.preventDefault();
      if (!qcf || $start.prop("disabled"))
        return;
      Zov.startTask("switchover", { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name }, $start, $errors);
    });
  };
})(jQuery);
