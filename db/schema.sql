-- Tables and views of "TRQDevice.db" and "TRQDevice_history.db", as the web
-- front end creates them. The daemon never runs this: tests and the demo site
-- make their files from it.

CREATE TABLE "device" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "data_id" INTEGER NOT NULL,
  "dev_type" INTEGER NOT NULL,
  "port" INTEGER NOT NULL,
  "device_name" varchar(128) NOT NULL,
  "model" varchar(30) NOT NULL,
  "device_id" varchar(20) NOT NULL,
  "extra_para" varchar(500) NOT NULL,
  "threshold_setting" TEXT NOT NULL);

CREATE TABLE "config" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "key" varchar(30) NOT NULL,
  "value" varchar(500) NOT NULL);

CREATE TABLE "alert" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "data_id" INTEGER NOT NULL,
  "level" INTEGER NOT NULL,
  "signal_name" varchar(50) NOT NULL,
  "signal_id" varchar(20) NOT NULL,
  "subject" varchar(500) NOT NULL,
  "signal_index" INTEGER NOT NULL,
  "status" INTEGER NOT NULL,
  "end_status" INTEGER NOT NULL,
  "added_datetime" DATETIME NULL,
  "restore_datetime" DATETIME NULL);

CREATE TABLE "device_threshold" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "dev_type" varchar(20) NOT NULL,
  "var_name" varchar(20) NOT NULL,
  "setting" varchar(1000) NOT NULL);

CREATE TABLE "device_history" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "data_id" INTEGER NOT NULL,
  "original_data" BLOB NOT NULL,
  "added_datetime" DATETIME NULL);

CREATE TABLE "door_record" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "data_id" INTEGER NOT NULL,
  "user_id" INTEGER NOT NULL,
  "card_no" varchar(15) NOT NULL,
  "action" varchar(30) NOT NULL,
  "desc" varchar(200) NOT NULL,
  "added_datetime" DATETIME NULL);

CREATE TABLE "user" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "card_no" TEXT NOT NULL,
  "username" TEXT NOT NULL,
  "full_name" TEXT NOT NULL);

CREATE TABLE "door_user" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "data_id" INTEGER NOT NULL,
  "user_id" INTEGER NOT NULL,
  "status" varchar(10) NOT NULL,
  "down_datetime" DATETIME NULL,
  "expire_date" DATETIME NULL,
  "card_control" INTEGER NOT NULL);

CREATE TABLE "device_dynamic_config" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "data_id" INTEGER NOT NULL,
  "dc_name" varchar(30) NOT NULL,
  "dc_script" varchar(500) NOT NULL,
  "dc_config" TEXT NOT NULL,
  "ac_config" TEXT NOT NULL);

CREATE TABLE "spdev_protocol" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "dev_type" INTEGER NOT NULL,
  "category" varchar(30) NOT NULL,
  "driver" varchar(30) NOT NULL,
  "active" INTEGER NOT NULL,
  "alert_active" INTEGER NOT NULL);

CREATE TABLE "network_sp" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "ip" varchar(32) NOT NULL,
  "port" INTEGER NOT NULL);

CREATE TABLE "alarmblockdescription" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "data_id" INTEGER NOT NULL,
  "var_name" varchar(30) NOT NULL);

CREATE VIEW "alert_count" AS
  SELECT count("alert"."id") AS "count" FROM "alert";

CREATE VIEW "device_history_count" AS
  SELECT count("device_history"."id") AS "count" FROM "device_history";

CREATE VIEW "door_user_view" AS
  SELECT "door_user"."id" AS "id", "door_user"."user_id" AS "user_id", "user"."card_no" AS "card_no",
         "door_user"."status" AS "status", "door_user"."expire_date" AS "expire_date"
  FROM "door_user" INNER JOIN "user" ON "user"."id"="door_user"."user_id";
