// Activate standby, with or without applying the logs that reached it.
(function ($) {
  "use strict";
  var Zov = window.Zov;

  Zov.pages.failover = function ($page) {
    var $errors = $page.find("#failover-errors"), $start = $page.find("#failover-start");
    var qcf = null;
    Zov.qcfChooser($page, function (chosen) {
      qcf = chosen;
      $errors.empty();
      $start.prop("disabled", false);
    });
    $page.find("#failover-form").on("submit", function (event) {
      event.preventDefault();
      if (!qcf || !window.confirm("Activate the standby database of " + qcf.qcf_name + "?"))
        return;
      var command = $page.find("#failover-sync").prop("checked") ? "activate-sync" : "activate-nosync";
      Zov.startTask(command, { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name }, $start, $errors);
    });
  };
})(jQuery);
