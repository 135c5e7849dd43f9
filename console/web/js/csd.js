// Create standby database: the tool's form and pre-flight checks for a
// configuration, then the detachable run.
(function ($) {
  "use strict";
  var Zov = window.Zov;

  Zov.pages.csd = function ($page) {
    var $fields = $page.find("#csd-fields"), $errors = $page.find("#csd-errors");
    var $checks = $page.find("#csd-prechecks"), $start = $page.find("#csd-start");
    var form = null, qcf = null;
    Zov.qcfChooser($page, function (chosen) {
      qcf = chosen;
      form = null;
      $start.prop("disabled", true);
      $fields.empty(); $checks.empty(); $errors.empty();
      var fields = { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name, detachable: "no" };
      var $wait = $("<p class=\"hint\">").append(Zov.text("span", "Asking the source host..."), $("<span class=\"busy-mark\">"));
      $fields.append($wait);
      var current = Zov.stillChosen($page);
      Zov.run("csd-new", fields).then(function (reply) {
        if (!current())
          return;
        $wait.remove();
        var json = Zov.toolJson(reply);
        var errors = Zov.errorsOf(reply);
        if (!json || errors.length) {
          Zov.showErrors($errors, errors.length ? errors : ["The tool gave no form"], fields);
          return;
        }
        if (Array.isArray(json.prechecks) && json.prechecks.length) {
          var $list = $("<ul class=\"prechecks\">");
          $.each(json.prechecks, function (_, c) {
            var passed = String(c.result) === "passed";
            $list.append($("<li>").toggleClass("failed", !passed).append(
              $("<i aria-hidden=\"true\">").addClass(passed ? "fa fa-check" : "fa fa-times"),
              Zov.text("span", " " + c.check + ": " + c.result)));
          });
          $checks.append(Zov.text("h3", "Pre-flight checks"), $list);
        }
        form = Zov.toolForm($fields, json, {
          prefix: "csd", shown: ["qcf", "db_name", "destination"], hidden: ["start_option", "pid", "done"],
          choices: { transfer_method: ["network", "shared"] },
          labels: { qcf: "Configuration", db_name: "Database", destination: "Standby host",
                    standby_unique_name: "Standby unique name", transfer_method: "Transfer method",
                    compress: "Compress the transfer", stop_point_yn: "Stop after the backup (resume later)" }
        });
        $start.prop("disabled", false);
      });
    });
    $page.find("#csd-form").on("submit", function (event) {
      event.preventDefault();
      if (!form || !qcf)
        return;
      Zov.startTask("csd-new", { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name,
                                 json: JSON.stringify(form.value()) }, $start, $errors);
    });
  };
})(jQuery);
