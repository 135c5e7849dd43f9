// Synchronize: the tool's synchronization form, then the detachable run;
// nothing to synchronize once the standby database was activated.
(function ($) {
  "use strict";
  var Zov = window.Zov;

  Zov.pages.sync = function ($page) {
    var $fields = $page.find("#sync-fields"), $errors = $page.find("#sync-errors");
    var $start = $page.find("#sync-start");
    var form = null, qcf = null;
    Zov.qcfChooser($page, function (chosen) {
      qcf = chosen;
      form = null;
      $start.prop("disabled", true);
      $fields.empty(); $errors.empty();
      var fields = { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name };
      var current = Zov.stillChosen($page);
      $.when(Zov.standbyRole(qcf), Zov.run("sync", fields)).then(function (role, reply) {
        if (!current())
          return;
        if (Zov.standbyGone(role)) {
          $errors.append(Zov.noStandbyNote(qcf, role));
          return;
        }
        var json = Zov.toolJson(reply);
        var errors = Zov.errorsOf(reply);
        if (!json || errors.length) {
          Zov.showErrors($errors, errors.length ? errors : ["The tool gave no form"], fields);
          return;
        }
        form = Zov.toolForm($fields, json, {
          prefix: "sync", shown: ["qcf", "db_name", "destination"], hidden: ["pid", "done"],
          choices: { sync_method: ["incremental", "full"] },
          labels: { qcf: "Configuration", db_name: "Database", destination: "Standby host",
                    sync_method: "Method", compress: "Compress the transfer", parallel: "Parallel streams" }
        });
        $start.prop("disabled", false);
      });
    });
    $page.find("#sync-form").on("submit", function (event) {
      event.preventDefault();
      if (!form || !qcf)
        return;
      Zov.startTask("sync", { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name,
                              json: JSON.stringify(form.value()) }, $start, $errors);
    });
  };
})(jQuery);
