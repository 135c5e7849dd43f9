// Editing a configuration's settings through the product tool.
(function ($) {
  "use strict";
  var Zov = window.Zov;
  var keys = ["standby_instance", "standby_unique_name", "archive_dest", "retention_days"];

  Zov.pages["edit-configuration"] = function ($page, options) {
    var qcf = options.qcf;
    var $form = $page.find("#edit-form");
    var $errors = $page.find("#edit-errors");
    var fields = { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name, detachable: "no" };
    var view = null;
    Zov.numbersOnly($form.find("#edit-retention_days"));
    $form.find("input, button").prop("disabled", true);
    Zov.run("qcf-edit-view", fields).then(function (reply) {
      view = Zov.toolJson(reply);
      if (!view || !view.settings) {
        Zov.showErrors($errors, Zov.errorsOf(reply), fields);
        return;
      }
      $page.find("#edit-facts").append(Zov.text("dt", "Configuration"), Zov.text("dd", view.qcf),
        Zov.text("dt", "Database"), Zov.text("dd", view.db_name),
        Zov.text("dt", "Source"), Zov.text("dd", view.source),
        Zov.text("dt", "Standby"), Zov.text("dd", view.destination));
      $.each(keys, function (_, k) {
        var v = view.settings[k];
        $form.find("#edit-" + k).val(v === null || v === undefined ? "" : String(v));
      });
      $form.find("#edit-transfer_compression").prop("checked", view.settings.transfer_compression === "Y");
      $form.find("input, button").prop("disabled", false);
      Zov.offerArchiveDest($form.find("#edit-archive_dest"), qcf.agent_id_1, view.db_name, [view.settings.archive_dest]);
    });
    $form.on("submit", function (event) {
      event.preventDefault();
      if (!view)
        return;
      $form.find(".field-error").remove();
      $form.find(".bad").removeClass("bad");
      $errors.empty();
      var json = $.extend(true, {}, view);
      $.each(keys, function (_, k) {
        var v = $form.find("#edit-" + k).val();
        json.settings[k] = k === "retention_days" && /^[0-9]+$/.test(v) ? Number(v) : v;
      });
      json.settings.transfer_compression = $form.find("#edit-transfer_compression").prop("checked") ? "Y" : "N";
      Zov.busy($form.find("#edit-save"), Zov.run("qcf-edit", $.extend({ json: JSON.stringify(json) }, fields)))
        .then(function (reply) {
          var result = Zov.toolJson(reply);
          var validation = result && result.validation && typeof result.validation === "object" ? result.validation : {};
          $.each(validation, function (field, text) {
            var $f = $form.find("#edit-" + String(field).replace(/^settings\./, ""));
            if ($f.length)
              $f.addClass("bad").after(Zov.text("div", text, "field-error"));
            else
              $errors.append(Zov.message("error", field + ": " + text));
          });
          if (!$.isEmptyObject(validation))
            return;
          if (Zov.errorsOf(reply).length || !result || result.updated !== "Y") {
            Zov.showErrors($errors, Zov.errorsOf(reply).length ? Zov.errorsOf(reply) : ["The configuration was not changed"], fields);
            return;
          }
          Zov.load("configs", { note: qcf.qcf_name + " was saved." });
        });
    });
  };
})(jQuery);
